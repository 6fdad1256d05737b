#include "ZAVRcView.h"

#include "ZAVRcDevice.h"
#include "ZAVRcDeviceDll.h"

#include "ZAVLogger.h"

ZAVRcView::ZAVRcView(QWebSocket *socket, QObject *parent, const char *objectName) : ZAVWebSocketHandler(socket, parent)
{
    setObjectName(QString::fromLatin1(objectName));
    const std::shared_ptr<ZAVRcDevice> device = ZAVRcDeviceDll::instance()->GetRcDevice(socket);
    m_device = device;
    m_bound = device != nullptr;
    if (!m_bound)
        ZAV_LOG(Debug) << objectName << ": can't get the correct device object, please check the file hash in request url";
}

ZAVRcView::~ZAVRcView() = default;

QJsonObject ZAVRcView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

QJsonObject ZAVRcView::ValueOf(const QJsonObject &request)
{
    return request.value(QStringLiteral("VALUE")).toObject();
}

void ZAVRcView::Register(const std::vector<Command> &table, ZAVCommandTable::Vocabularies vocabulary)
{
    ZAVCommandTable commands;
    for (const Command &command : table) {
        const Run run = command.run;
        commands.Add({QString::fromLatin1(command.name), command.vocabularies,
                      [this, run](const QJsonObject &request, const ZAVCommandTable::Reply &reply) {
                          // Held for the call: the command may let the device's last holder go.
                          const std::shared_ptr<ZAVRcDevice> device = m_device.lock();
                          if (!device) {
                              reply(Failure(QStringLiteral("the device is gone")));
                              return;
                          }
                          run(*device, request, reply);
                      }});
    }
    SetCommandTable(std::move(commands), vocabulary);
}
