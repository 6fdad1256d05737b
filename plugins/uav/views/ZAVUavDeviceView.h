#pragma once
#include "ZAVPendingReplies.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class ZAVUavDevice;

// What the aircraft's export views share: the device of the connection, found from the last
// segment of the request path and held weakly (the plug-in owns it; a view never keeps it alive,
// and once it is gone a command is answered with a failure and the view's destructor leaves it
// alone), and the view's commands as one command table, each row run with the device.
//
// A request a row hands to a manager is held until it hears its first answer. When the device
// goes, each one still unanswered is answered once with a failure, whatever its manager would
// have done; nothing reaches a socket that has closed (the view's writers die with it).
class ZAVUavDeviceView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    // Runs with the device (alive) and the request; reply is the request's (tracked) writer.
    using Run = std::function<void(ZAVUavDevice &device, const QJsonObject &request, const Reply &reply)>;
    struct Command
    {
        const char *name;
        Run run;
    };

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}.
    static QJsonObject Failure(const QString &message);
    // The request's "VALUE" as an object (empty when absent or no object).
    static QJsonObject ValueOf(const QJsonObject &request);
    // The answer of "get_info": the account's tokens, the device's serial number, the page's
    // version. Tokens are never logged.
    static QJsonObject DeviceInfo(const ZAVUavDevice &device);

protected:
    ZAVUavDeviceView(QWebSocket *socket, QObject *parent, const char *objectName);
    ~ZAVUavDeviceView() override;

    // The device of the connection, or empty once it is gone.
    std::shared_ptr<ZAVUavDevice> Device() const { return m_device.lock(); }
    // A device was found when the view was made.
    bool HasDevice() const { return m_bound; }
    // The view's commands; a command for a device that has gone is answered with a failure.
    void Register(const std::vector<Command> &commands);

private:
    std::weak_ptr<ZAVUavDevice> m_device;
    bool m_bound = false;
    ZAVPendingReplies m_pending;
};
