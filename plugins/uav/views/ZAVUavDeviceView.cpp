/*
 * Binds a web socket to one device and runs the view's commands against it. The constructor looks
 * the device up once and keeps only a weak pointer. Register wraps each command so that a call
 * first locks that pointer, fails if the device has gone, and otherwise runs with a reply tracked
 * in m_pending. The device's destroyed signal then fails what m_pending still holds.
 */
#include "ZAVUavDeviceView.h"

#include "ZAVAppModel.h"
#include "ZAVUavDevice.h"
#include "ZAVUavDeviceDll.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {

const QString kGone = QStringLiteral("the device is gone");

} // namespace

ZAVUavDeviceView::ZAVUavDeviceView(QWebSocket *socket, QObject *parent, const char *objectName)
    : ZAVWebSocketHandler(socket, parent)
{
    setObjectName(QString::fromLatin1(objectName));
    const std::shared_ptr<ZAVUavDevice> device = ZAVUavDeviceDll::instance()->GetUavDevice(socket);
    m_device = device;
    // Records the result of the lookup for good: HasDevice stays true after the device has gone,
    // while Device turns empty.
    m_bound = device != nullptr;
    if (!device)
        return;
    // The managers die with the device object, before its QObject base: what they answered on
    // their way out has been heard, the rest is answered here.
    connect(device.get(), &QObject::destroyed, this, [this]() { m_pending.FailAll(Failure(kGone)); });
}

ZAVUavDeviceView::~ZAVUavDeviceView() = default;

QJsonObject ZAVUavDeviceView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

QJsonObject ZAVUavDeviceView::ValueOf(const QJsonObject &request)
{
    return request.value(QStringLiteral("VALUE")).toObject();
}

QJsonObject ZAVUavDeviceView::DeviceInfo(const ZAVUavDevice &device)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                       {QStringLiteral("DEVICE_TOKEN"), AppModel().valueAt("device_token")},
                       {QStringLiteral("USER_TOKEN"), AppModel().valueAt("user_token")},
                       {QStringLiteral("SN"), device.Attribute().sn},
                       {QStringLiteral("APP_VER"), QStringLiteral("2.0.4")}};
}

void ZAVUavDeviceView::Register(const std::vector<Command> &commands)
{
    ZAVCommandTable table;
    for (const Command &command : commands) {
        // Copied out because the callback is used long after the caller's vector may have gone.
        const Run run = command.run;
        table.Add({QString::fromLatin1(command.name), ZAVCommandTable::kEveryVocabulary,
                   [this, run](const QJsonObject &request, const Reply &reply) {
                       // Held for the call: a command may let the device's last holder go.
                       const std::shared_ptr<ZAVUavDevice> device = m_device.lock();
                       if (!device) {
                           reply(Failure(kGone));
                           return;
                       }
                       // The reply is tracked only once the device is known to be alive; the
                       // failure above goes out on the plain reply.
                       run(*device, request, m_pending.Track(reply));
                   }});
    }
    SetCommandTable(std::move(table));
}
