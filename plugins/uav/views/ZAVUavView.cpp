#include "ZAVUavView.h"

#include "ZAVUavDevice.h"
#include "ZAVUavDeviceDll.h"

ZAVUavView::ZAVUavView(QWebSocket *socket, QObject *parent) : ZAVWebSocketHandler(socket, parent)
{
    const std::shared_ptr<ZAVUavDevice> device = ZAVUavDeviceDll::instance()->GetUavDevice(socket);
    if (!device)
        return;
    m_device = device;
    m_bound = true;
    // Emitted while the device object is destroyed, after its managers went: nothing of theirs
    // answers any more.
    connect(device.get(), &QObject::destroyed, this, &ZAVUavView::OnDeviceGone);
}

ZAVUavView::~ZAVUavView() = default;

QJsonObject ZAVUavView::Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("FAILURE")}, {QStringLiteral("ERROR_MESSAGE"), message}};
}

ZAVUavView::Reply ZAVUavView::Pending(const Reply &reply)
{
    const uint64_t id = ++m_lastPending;
    m_pending.emplace(id, reply);
    return [watch = Life(), this, id, reply](const QJsonObject &answer) {
        if (watch)
            m_pending.erase(id);
        reply(answer);
    };
}

void ZAVUavView::OnDeviceGone()
{
    // Taken first: an answer may end this view.
    std::map<uint64_t, Reply> waiting;
    waiting.swap(m_pending);
    for (const auto &entry : waiting)
        entry.second(Failure(QStringLiteral("the device is gone")));
}
