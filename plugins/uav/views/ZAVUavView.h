#pragma once
#include "ZAVDeviceView.h"
#include "ZAVUavDevice.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

// The aircraft's view base: the device base's view on the aircraft this plug-in holds under the
// connection's key, and what only the aircraft's pages ask of it. Every command a page registers
// here, and every request it hands a manager through Pending, WithManager or WithDevice, waits for
// its first answer: it is answered once with a failure when the aircraft goes first.
class ZAVUavView : public ZAVDeviceViewOf<ZAVUavDevice>
{
    Q_OBJECT
public:
    ~ZAVUavView() override;

    // The answer of "get_info": the account's tokens, the device's serial number, the page's
    // version. Tokens are never logged.
    static QJsonObject DeviceInfo(const ZAVUavDevice &device);
    // Replaces the folder the front end named under key by the folder made from it; false, with the
    // request answered with a failure, when the text names no folder an export may write.
    static bool TakeExportFolder(QJsonObject &object, const QString &key, const Reply &reply);

protected:
    // noun names the aircraft in the failure of a request whose aircraft has gone ("the <noun> is
    // gone"): the feature managers' pages say "aircraft", the others "device".
    ZAVUavView(QWebSocket *socket, QObject *parent, const QString &objectName = QString(), const char *noun = "device");

    // The view's commands, each request waiting for its first answer.
    void Register(const std::vector<Command> &commands,
                  ZAVCommandTable::Vocabularies vocabulary = ZAVCommandTable::kEveryVocabulary)
    {
        ZAVDeviceViewOf::Register(commands, vocabulary, Tracking::UntilAnswered);
    }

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
        fn(*manager, Pending(reply));
    }

    // Runs fn with the device, held for the call, and a waiting reply; answers reply with a failure
    // when the device has gone.
    void WithDevice(const Reply &reply, const std::function<void(ZAVUavDevice &, const Reply &)> &fn);
};
