#pragma once
#include "ZAVCommandTable.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class ZAVRcDevice;

// What the controller's views share: the device of the connection, found from the last segment of
// the request path and held weakly (a controller that goes, or is replaced by a new object, is no
// device any more for the view: its commands then answer with a failure), and the view's commands
// as one command table, each row run with the device.
class ZAVRcView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    // Runs with the device (alive) and the request; the reply writer is the request's.
    using Run = std::function<void(ZAVRcDevice &device, const QJsonObject &request, SafeWriter reply)>;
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

    ZAVRcView(QWebSocket *socket, QObject *parent, const char *objectName);
    ~ZAVRcView() override;

    // The device of the connection, or empty once it is gone.
    std::shared_ptr<ZAVRcDevice> Device() const { return m_device.lock(); }
    bool HasDevice() const { return m_bound; }

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}.
    static QJsonObject Failure(const QString &message);
    // The request's "VALUE" as an object (empty when absent or no object).
    static QJsonObject ValueOf(const QJsonObject &request);

protected:
    // The view's command table, of which it answers one vocabulary; a command for a device that has
    // gone is answered with a failure through the request's writer.
    void Register(const std::vector<Command> &table,
                  ZAVCommandTable::Vocabularies vocabulary = ZAVCommandTable::kEveryVocabulary);

private:
    std::weak_ptr<ZAVRcDevice> m_device;
    bool m_bound = false;
};
