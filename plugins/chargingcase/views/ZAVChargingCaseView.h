#pragma once
#include "ZAVCommandTable.h"
#include "ZAVWebSocketHandler.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class ZAVChargingCaseDevice;

// What the charging-case plug-in's views share: the device of the connection, found from the last
// segment of the request path and held weakly (a device that goes, or is replaced by a new object,
// is no device any more for the view), and the view's commands as one command table, each row run
// with the device. A command of a view without its device answers with a failure.
class ZAVChargingCaseView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    // Runs with the device (alive) and the request; the reply writer is the request's.
    using Run = std::function<void(ZAVChargingCaseDevice &device, const QJsonObject &request, const Reply &reply)>;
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

    ZAVChargingCaseView(QWebSocket *socket, QObject *parent, const char *objectName);
    ~ZAVChargingCaseView() override;

    // The device of the connection, or empty once it is gone.
    std::shared_ptr<ZAVChargingCaseDevice> Device() const { return m_device.lock(); }
    bool HasDevice() const { return m_bound; }

    // {"ERROR": "FAILURE", "ERROR_MESSAGE": message}.
    static QJsonObject Failure(const QString &message);
    // The request's "VALUE" as an object (empty when absent or no object).
    static QJsonObject ValueOf(const QJsonObject &request);

protected:
    // The view's command table, of which it answers one vocabulary.
    void Register(const std::vector<Command> &table,
                  ZAVCommandTable::Vocabularies vocabulary = ZAVCommandTable::kEveryVocabulary);
    // The answer to a command whose device is not there.
    QJsonObject NoDevice() const;

private:
    std::weak_ptr<ZAVChargingCaseDevice> m_device;
    bool m_bound = false;
};
