#pragma once
#include "ZAVCommandTable.h"
#include "ZAVExport.h"
#include "ZAVPendingReplies.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class ZAVDevice;

// What every plug-in's device views share: the device of the connection, found by the plug-in
// from the last segment of the request path and held weakly (the plug-in owns the device object;
// a page left open never keeps it alive, and a device that goes, or is replaced by a new object,
// is no device any more for the view), the answers every view writes, and the requests the view
// has handed the device's managers that still wait for their first answer.
//
// A manager's answers die with the manager, so a request handed over through Pending is answered
// by the view once, with a failure, when the device object goes before anything answered it; a
// late answer of the manager to it is dropped. Every answer carries the request's "SEQ" in its
// JSON type (the request's writer does that); what the view writes after its connection has
// closed goes nowhere.
class ZAV_EXPORT ZAVDeviceView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ~ZAVDeviceView() override;

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}: the answer to a request nothing can run.
    static QJsonObject Failure(const QString &message);
    // The request's "VALUE" as an object (empty when absent or no object).
    static QJsonObject ValueOf(const QJsonObject &request);

    // The view found its device when it was made.
    bool HasDevice() const { return m_bound; }
    // Requests still waiting for their first answer.
    size_t PendingCount() const { return m_pending.Count(); }

protected:
    // device: the connection's device, or null when the path named none. noun names the device in
    // the failure of a request whose device has gone ("the <noun> is gone") and in the log.
    ZAVDeviceView(QWebSocket *socket, QObject *parent, const QString &objectName,
                  const std::shared_ptr<ZAVDevice> &device, const char *noun = "device");

    // The device while it lives; null once it has gone, or when none was found.
    std::shared_ptr<ZAVDevice> AnyDevice() const { return m_device.lock(); }

    // reply, with the request counted as waiting until its first answer. The manager may keep it
    // and call it again (progress); only a request that never got an answer is failed when the
    // device goes.
    Reply Pending(const Reply &reply) { return m_pending.Track(reply); }
    // A request whose outcome comes as an event, not as a reply: waiting until Settled (and failed
    // like the others when the device goes first).
    uint64_t Await(const Reply &reply);
    void Settled(uint64_t id);

    // "the <noun> is gone".
    QString GoneMessage() const;
    // The answer to a command whose device is not there.
    virtual QJsonObject NoDevice() const;

    // Whether a command run through RunWithDevice is counted as waiting until its first answer.
    enum class Tracking { None, UntilAnswered };
    using DeviceRun = std::function<void(ZAVDevice &device, const QJsonObject &request, const Reply &reply)>;
    // A command handler that runs run with the device, held for the call (a command may let the
    // device's last holder go), and answers NoDevice when the device is not there.
    ZAVCommandTable::Handler RunWithDevice(DeviceRun run, Tracking tracking);

private:
    void OnDeviceGone();

    std::weak_ptr<ZAVDevice> m_device;
    bool m_bound = false;
    QString m_noun;
    ZAVPendingReplies m_pending;
    uint64_t m_lastAwait = 0;
    std::map<uint64_t, std::pair<Reply, std::shared_ptr<bool>>> m_awaiting;
};

// The view base of one plug-in's device type D (a ZAVDevice): the device as D, and the view's
// commands as one command table, each row run with the device.
template <class D>
class ZAVDeviceViewOf : public ZAVDeviceView
{
public:
    // Runs with the device (alive) and the request; reply is the request's writer.
    using Run = std::function<void(D &device, const QJsonObject &request, const Reply &reply)>;
    struct Command
    {
        Command(const char *name, Run run) : name(name), run(std::move(run)) {}
        Command(const char *name, ZAVCommandTable::Vocabularies vocabularies, Run run)
            : name(name), vocabularies(vocabularies), run(std::move(run))
        {
        }
        const char *name;
        ZAVCommandTable::Vocabularies vocabularies = ZAVCommandTable::kEveryVocabulary;
        Run run;
    };

    // The device of the connection, or empty once it is gone.
    std::shared_ptr<D> Device() const { return std::static_pointer_cast<D>(AnyDevice()); }

protected:
    using ZAVDeviceView::ZAVDeviceView;

    // The view's command table, of which it answers one vocabulary; a command for a device that is
    // not there is answered with NoDevice.
    void Register(const std::vector<Command> &table,
                  ZAVCommandTable::Vocabularies vocabulary = ZAVCommandTable::kEveryVocabulary,
                  Tracking tracking = Tracking::None)
    {
        ZAVCommandTable commands;
        for (const Command &command : table) {
            const Run run = command.run;
            commands.Add({QString::fromLatin1(command.name), command.vocabularies,
                          RunWithDevice([run](ZAVDevice &device, const QJsonObject &request,
                                              const Reply &reply) { run(static_cast<D &>(device), request, reply); },
                                        tracking)});
        }
        SetCommandTable(std::move(commands), vocabulary);
    }
};
