/*
 * Binds a view to its device once, in the constructor, and wraps each command so that it looks the
 * device up again when it runs. Derived views hand their rows to Register, which builds the
 * command table. A row's function therefore gets a live device, and NoDevice answers in its place
 * otherwise.
 */
#include "ZAVChargingCaseView.h"

#include "ZAVChargingCaseDevice.h"
#include "ZAVChargingCaseDeviceDll.h"

#include "ZAVLogger.h"

ZAVChargingCaseView::ZAVChargingCaseView(QWebSocket *socket, QObject *parent, const char *objectName)
    : ZAVWebSocketHandler(socket, parent)
{
    setObjectName(QString::fromLatin1(objectName));
    const std::shared_ptr<ZAVChargingCaseDevice> device = ZAVChargingCaseDeviceDll::instance()->GetCaseDevice(socket);
    m_device = device;
    // Remembered apart from the weak pointer, which is empty both when no device was found and
    // when it has gone since; NoDevice words its message by this flag.
    m_bound = device != nullptr;
    if (!m_bound)
        ZAV_LOG(Debug) << objectName << ": can't get the correct device object, please check the file hash in request url";
}

ZAVChargingCaseView::~ZAVChargingCaseView() = default;

QJsonObject ZAVChargingCaseView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

QJsonObject ZAVChargingCaseView::ValueOf(const QJsonObject &request)
{
    return request.value(QStringLiteral("VALUE")).toObject();
}

QJsonObject ZAVChargingCaseView::NoDevice() const
{
    return Failure(m_bound ? QStringLiteral("the device is gone") : QStringLiteral("no device under this page's key"));
}

void ZAVChargingCaseView::Register(const std::vector<Command> &table, ZAVCommandTable::Vocabularies vocabulary)
{
    ZAVCommandTable commands;
    for (const Command &command : table) {
        // Copied into the handler, because the rows passed to Register are usually a temporary
        // list that is gone before the first request arrives.
        const Run run = command.run;
        commands.Add({QString::fromLatin1(command.name), command.vocabularies,
                      [this, run](const QJsonObject &request, const ZAVCommandTable::Reply &reply) {
                          // Held for the call: the command may let the device's last holder go.
                          const std::shared_ptr<ZAVChargingCaseDevice> device = m_device.lock();
                          if (!device) {
                              reply(NoDevice());
                              return;
                          }
                          run(*device, request, reply);
                      }});
    }
    SetCommandTable(std::move(commands), vocabulary);
}
