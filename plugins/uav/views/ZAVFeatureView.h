#pragma once
#include "ZAVUavDevice.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// Base of the views that serve the aircraft's feature managers (payload kit, gimbal, vision
// calibration, SDK data track, docker). It finds the connection's aircraft by the device key that
// ends the connection's path and follows it weakly: a view never keeps a device object alive, and
// a command that runs after the device has gone is answered with a failure.
//
// Requests handed to a manager through a reply from Waiting are remembered until their first
// answer. When the device object goes while some still wait (its managers are gone with it and
// answer nothing more), each of them is answered once with a failure; a manager's late answer to
// one of them is dropped.
class ZAVFeatureView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ~ZAVFeatureView() override;

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}: the answer of a request nothing can run.
    static QJsonObject Failure(const QString &message);

    // Requests waiting for their first answer.
    size_t WaitingRequests() const { return m_waiting->size(); }

protected:
    // name: the view's object name.
    ZAVFeatureView(QWebSocket *socket, QObject *parent, const QString &name);

    // True when the connection's path named a device at construction.
    bool Bound() const { return m_bound; }
    // The aircraft while it lives; null once it has gone, or when none was found.
    std::shared_ptr<ZAVUavDevice> Device() const { return m_device.lock(); }

    // reply, remembered as waiting until its first use.
    Reply Waiting(const Reply &reply);
    // A request whose outcome comes as an event, not as a reply: remembered as waiting until
    // Settled (and failed like the others when the device goes first).
    uint64_t Await(const Reply &reply);
    void Settled(uint64_t id) { m_waiting->erase(id); }

    // Runs fn with the manager that member names and a waiting reply, the manager held for the
    // call; answers reply with a failure when the device or the manager is missing. what names
    // the manager in that failure.
    template <class M>
    void WithManager(const Reply &reply, std::shared_ptr<M> ZAVUavDevice::*member, const char *what,
                     const std::function<void(M &, const Reply &)> &fn)
    {
        const std::shared_ptr<ZAVUavDevice> device = Device();
        if (!device) {
            reply(Failure(GoneMessage()));
            return;
        }
        const std::shared_ptr<M> manager = (*device).*member;
        if (!manager) {
            reply(Failure(QStringLiteral("this aircraft has no %1").arg(QLatin1String(what))));
            return;
        }
        fn(*manager, Waiting(reply));
    }

    // Runs fn with the device, held for the call, and a waiting reply; answers reply with a failure
    // when the device has gone.
    void WithDevice(const Reply &reply, const std::function<void(ZAVUavDevice &, const Reply &)> &fn)
    {
        const std::shared_ptr<ZAVUavDevice> device = Device();
        if (!device) {
            reply(Failure(GoneMessage()));
            return;
        }
        fn(*device, Waiting(reply));
    }

    static QString GoneMessage() { return QStringLiteral("the aircraft is gone"); }

private:
    struct Pending
    {
        Reply reply;
        bool failed = false;
    };
    using PendingMap = std::map<uint64_t, std::shared_ptr<Pending>>;

    void FailWaiting();

    std::weak_ptr<ZAVUavDevice> m_device;
    bool m_bound = false;
    std::shared_ptr<PendingMap> m_waiting = std::make_shared<PendingMap>();
    uint64_t m_nextId = 0;
};
