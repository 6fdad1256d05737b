#include "ZAVDeviceView.h"

#include "ZAVDevice.h"

#include "ZAVLogger.h"

ZAVDeviceView::ZAVDeviceView(QWebSocket *socket, QObject *parent, const QString &objectName,
                             const std::shared_ptr<ZAVDevice> &device, const char *noun)
    : ZAVWebSocketHandler(socket, parent), m_noun(QString::fromLatin1(noun))
{
    setObjectName(objectName);
    m_device = device;
    m_bound = device != nullptr;
    if (!device) {
        ZAV_LOG(Debug) << objectName << ": can't get the correct device object, please check the file hash in request url";
        return;
    }
    // Emitted while the device object is destroyed, after its own parts, its managers among them,
    // went: what they answered on their way out has been heard, nothing answers the rest but the view.
    connect(device.get(), &QObject::destroyed, this, &ZAVDeviceView::OnDeviceGone);
}

ZAVDeviceView::~ZAVDeviceView() = default;

QJsonObject ZAVDeviceView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

QJsonObject ZAVDeviceView::ValueOf(const QJsonObject &request)
{
    return request.value(QStringLiteral("VALUE")).toObject();
}

QString ZAVDeviceView::GoneMessage() const
{
    return QStringLiteral("the %1 is gone").arg(m_noun);
}

QJsonObject ZAVDeviceView::NoDevice() const
{
    return Failure(GoneMessage());
}

uint64_t ZAVDeviceView::Await(const Reply &reply)
{
    // Settled answers the tracked reply with nothing that reaches the front end.
    auto settled = std::make_shared<bool>(false);
    const Reply tracked = Pending([reply, settled](const QJsonObject &answer) {
        if (!*settled && reply)
            reply(answer);
    });
    const uint64_t id = ++m_lastAwait;
    m_awaiting.emplace(id, std::make_pair(tracked, settled));
    return id;
}

void ZAVDeviceView::Settled(uint64_t id)
{
    const auto it = m_awaiting.find(id);
    if (it == m_awaiting.end())
        return;
    const auto entry = std::move(it->second);
    m_awaiting.erase(it);
    *entry.second = true;
    entry.first(QJsonObject());
}

ZAVCommandTable::Handler ZAVDeviceView::RunWithDevice(DeviceRun run, Tracking tracking)
{
    return [this, run = std::move(run), tracking](const QJsonObject &request, const Reply &reply) {
        // Held for the call: a command may let the device's last holder go.
        const std::shared_ptr<ZAVDevice> device = m_device.lock();
        if (!device) {
            reply(NoDevice());
            return;
        }
        run(*device, request, tracking == Tracking::UntilAnswered ? m_pending.Track(reply) : reply);
    };
}

void ZAVDeviceView::OnDeviceGone()
{
    m_awaiting.clear();
    if (m_pending.Count() == 0)
        return;
    ZAV_LOG(Warning) << "the " << m_noun << " went with " << m_pending.Count() << " request(s) unanswered";
    m_pending.FailAll(Failure(GoneMessage()));
}
