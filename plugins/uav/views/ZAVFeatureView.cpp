#include "ZAVFeatureView.h"

#include "ZAVUavDeviceDll.h"

#include "ZAVLogger.h"

ZAVFeatureView::ZAVFeatureView(QWebSocket *socket, QObject *parent, const QString &name)
    : ZAVWebSocketHandler(socket, parent)
{
    setObjectName(name);
    const std::shared_ptr<ZAVUavDevice> device = ZAVUavDeviceDll::instance()->GetUavDevice(socket);
    if (!device)
        return;
    m_device = device;
    m_bound = true;
    // Emitted once the device object's own parts, its managers among them, are gone: nothing
    // answers the waiting requests after this but the view.
    connect(device.get(), &QObject::destroyed, this, [this]() { FailWaiting(); });
}

ZAVFeatureView::~ZAVFeatureView() = default;

QJsonObject ZAVFeatureView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")},
                       {QStringLiteral("ERROR_MESSAGE"), message}};
}

ZAVFeatureView::Reply ZAVFeatureView::Waiting(const Reply &reply)
{
    const uint64_t id = ++m_nextId;
    auto pending = std::make_shared<Pending>();
    pending->reply = reply;
    m_waiting->emplace(id, pending);
    // Holds the table weakly: a manager may keep the reply after the view has gone.
    return [table = std::weak_ptr<PendingMap>(m_waiting), id, pending](const QJsonObject &answer) {
        if (pending->failed)
            return;
        if (const auto waiting = table.lock())
            waiting->erase(id);
        pending->reply(answer);
    };
}

uint64_t ZAVFeatureView::Await(const Reply &reply)
{
    const uint64_t id = ++m_nextId;
    auto pending = std::make_shared<Pending>();
    pending->reply = reply;
    m_waiting->emplace(id, pending);
    return id;
}

void ZAVFeatureView::FailWaiting()
{
    if (m_waiting->empty())
        return;
    ZAV_LOG(Warning) << "the aircraft went with " << m_waiting->size() << " request(s) unanswered";
    // Taken first: an answer written here must not find itself in the table.
    PendingMap waiting;
    waiting.swap(*m_waiting);
    for (auto &entry : waiting) {
        entry.second->failed = true;
        entry.second->reply(Failure(GoneMessage()));
    }
}
