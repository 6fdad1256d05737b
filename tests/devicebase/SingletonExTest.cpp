#include "SingletonEx.h"

#include <gtest/gtest.h>

#include <QObject>

namespace {

class RegisteredManager : public QObject, public SingletonEx<RegisteredManager>
{
public:
    explicit RegisteredManager(QObject *parent = nullptr) : QObject(parent) { ++constructed; }
    static int constructed;
};
int RegisteredManager::constructed = 0;

class PlainManager : public SingletonEx<PlainManager>
{
public:
    PlainManager() = default;
};

} // namespace

TEST(SingletonEx, ConstructionRegistersAndAccessorCreatesOnDemand)
{
    RegisteredManager::constructed = 0;
    RegisteredManager *made = RegisteredManager::instance();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->parent(), nullptr);
    EXPECT_EQ(RegisteredManager::instance(), made);
    EXPECT_EQ(RegisteredManager::constructed, 1);

    // Whoever constructs the object makes it the instance.
    QObject owner;
    auto *own = new RegisteredManager(&owner);
    EXPECT_EQ(RegisteredManager::instance(), own);
    EXPECT_EQ(RegisteredManager::constructed, 2);

    // Destroying a replaced instance leaves the current one in place; destroying the current one
    // leaves no dangling pointer behind.
    delete made;
    EXPECT_EQ(RegisteredManager::instance(), own);
    delete own;
    RegisteredManager *again = RegisteredManager::instance();
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(RegisteredManager::constructed, 3);
    delete again;
}

TEST(SingletonEx, WorksForClassesWithoutQtParent)
{
    PlainManager *first = PlainManager::instance();
    EXPECT_EQ(PlainManager::instance(), first);
    delete first;
}
