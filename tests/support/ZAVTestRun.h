#pragma once
#include <QCoreApplication>

#include <functional>
#include <memory>

namespace zavtest {

using AppFactory = std::function<std::unique_ptr<QCoreApplication>(int &argc, char **argv)>;

// The body of every test program's main: a private temporary root with its own XDG folders, the
// test keys file, the application object the factory makes, then every test.
int RunTests(int argc, char **argv, const AppFactory &makeApp);

} // namespace zavtest
