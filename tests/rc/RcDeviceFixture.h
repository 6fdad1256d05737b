#pragma once
// A remote controller on the far side of a pseudo-terminal (the device simulator with the general
// module, the controller's command set and its log folder) behind the real transport and request
// engine, the remote-controller plug-in's object in this process, and the process clock held by
// hand. Product lists are settings set for the test and cleared after it.
#include "PluginDeviceFixture.h"
#include "ZAVKeyOverrides.h"
#include "ZAVRcDevice.h"
#include "ZAVRcDeviceDll.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace rctest {

inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

class RcDeviceTest : public zavtest::PluginDeviceFixture<ZAVRcDeviceDll, ZAVRcDevice>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A record as identification leaves it: the link, the product's configuration by name.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Record(const QString &deviceName, const QString &key = QStringLiteral("k1"));
    // A product list of the plug-in for this test ("" names no product).
    void SetList(const char *key, const QString &names);

    // The keep-alive frames (0x01 with the byte 5) the device has received so far.
    int KeepAlives() const;
    // Requests of the general command set to one module (all modules when empty).
    QList<QJsonObject> General(int cmdId, const QJsonArray &receiver = QJsonArray()) const
    {
        return Requests(0x00, cmdId, receiver);
    }

    zavtest::KeyOverrides keys;
};

} // namespace rctest
