/*
 * Supplies the part of the view base that is specific to the aircraft: the device lookup by
 * socket, the identity answer and a guarded way to run code on the device. The check of export
 * folders is passed on to ZAVExportPageCommands.
 */
#include "ZAVUavView.h"

#include "ZAVExportPageCommands.h"

#include "ZAVAppModel.h"
#include "ZAVSafePath.h"
#include "ZAVUavDeviceDll.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

ZAVUavView::ZAVUavView(QWebSocket *socket, QObject *parent, const QString &objectName, const char *noun)
    : ZAVDeviceViewOf(socket, parent, objectName, ZAVUavDeviceDll::instance()->GetUavDevice(socket), noun)
{
}

ZAVUavView::~ZAVUavView() = default;

QJsonObject ZAVUavView::DeviceInfo(const ZAVUavDevice &device)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                       {QStringLiteral("DEVICE_TOKEN"), AppModel().valueAt("device_token")},
                       {QStringLiteral("USER_TOKEN"), AppModel().valueAt("user_token")},
                       {QStringLiteral("SN"), device.Attribute().sn},
                       {QStringLiteral("APP_VER"), QStringLiteral("2.0.4")}};
}

bool ZAVUavView::TakeExportFolder(QJsonObject &object, const QString &key, const Reply &reply)
{
    // The helper gets a local copy, so the caller's const reply is left as it is.
    Reply answer = reply;
    return ZAVExportPageCommands::TakeExportFolder(object, key, answer);
}

void ZAVUavView::WithDevice(const Reply &reply, const std::function<void(ZAVUavDevice &, const Reply &)> &fn)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(GoneMessage()));
        return;
    }
    // Only a request that reaches the device waits for an answer; the failure above is sent at
    // once.
    fn(*device, Pending(reply));
}
