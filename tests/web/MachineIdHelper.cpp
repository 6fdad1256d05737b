// Prints, for a test that runs it in another network namespace, the interfaces this process sees
// ("interface <name> <address> <loopback>") and then the machine id ("id <id>", empty id: "id").
#include "ZAVHostIdentity.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    for (const tagHOST_INTERFACE &nic : SystemInterfaces())
        out << "interface " << nic.name << ' ' << (nic.hardwareAddress.isEmpty() ? "-" : nic.hardwareAddress) << ' '
            << (nic.loopback ? 1 : 0) << '\n';
    out << "id " << MachineIdFromMac() << '\n';
    return 0;
}
