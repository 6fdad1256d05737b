#pragma once
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>

class ZAVUavDevice;

// What every aircraft view shares: the aircraft it serves, found by the device key that ends the
// connection's path and held weakly (the plug-in owns the device object, and a page left open
// must not keep a removed aircraft alive), and the requests it has handed to the aircraft's
// managers that are still waiting for their answer.
//
// A manager's answers die with the manager, so a request handed over through Pending is
// answered by the view once, with a failure, when the aircraft goes before anything answered it.
// What the view writes after its connection has closed goes nowhere (the base drops it).
class ZAVUavView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ~ZAVUavView() override;

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}: the answer to a request nothing can run.
    static QJsonObject Failure(const QString &message);

protected:
    // Takes (or makes) the plug-in's object and looks the socket's aircraft up.
    ZAVUavView(QWebSocket *socket, QObject *parent);

    // The aircraft, while it is there.
    std::shared_ptr<ZAVUavDevice> Device() const { return m_device.lock(); }
    // The view found its aircraft when it was made.
    bool IsBound() const { return m_bound; }

    // reply, with the request counted as waiting until its first answer. The manager may keep it
    // and call it again (progress); only a request that never got an answer is failed when the
    // aircraft goes.
    Reply Pending(const Reply &reply);
    // The number of requests still waiting for their first answer.
    size_t PendingCount() const { return m_pending.size(); }

private:
    void OnDeviceGone();

    std::weak_ptr<ZAVUavDevice> m_device;
    bool m_bound = false;
    uint64_t m_lastPending = 0;
    std::map<uint64_t, Reply> m_pending;
};
