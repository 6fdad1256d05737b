#pragma once
// An aircraft on the far side of a pseudo-terminal (the device simulator with its general and V3
// general modules) behind the real transport and request engine, the aircraft plug-in's object
// in this process, and the process clock held by hand.
#include "IProductConfig.h"
#include "PluginDeviceFixture.h"
#include "ZAVTestUtil.h"
#include "ZAVUavDevice.h"
#include "ZAVUavDeviceDll.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace uavtest {

using zavtest::ScopedTz;

// A product whose files come over FTP (the registered test products use the module transfer).
class FtpTransferConfig : public IProductConfig
{
public:
    FtpTransferConfig() { FileTransfer.TransferKind = 1; }
};

class UavDeviceTest : public zavtest::PluginDeviceFixture<ZAVUavDeviceDll, ZAVUavDevice>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A record as identification leaves it: the link, the product's configuration by name.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Record(const QString &deviceName, const QString &key = QStringLiteral("k1"));
    // A product list of the plug-in for this test (restored in TearDown).
    void SetList(const char *key, const QString &names);

    // V3 keep-alive pings the device has received so far.
    int Pings() const;
    // Date-and-time requests (0x4A) the device has received so far, to one module.
    QList<QJsonObject> DateTimes(const QJsonArray &receiver = QJsonArray()) const;

    // The simulator's handler modules; a derived fixture may add its own before SetUp.
    QStringList simArguments{"--handlers", "general", "--handlers", "v3general"};
    std::vector<QString> overrides;
};

} // namespace uavtest
