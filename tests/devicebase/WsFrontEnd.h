#pragma once
// A front end in another process (ws_client.py) on one route of a WebSocket server of this process:
// requests as the browser sends them through the enciphered envelope, the texts it received, and a
// barrier that returns once the server has read every frame sent before.
#include "JsonLinePeer.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <vector>

namespace zavtest {

inline constexpr int kFrontEndWaitMs = 30000;

class WsFrontEnd : public JsonLinePeer
{
public:
    WsFrontEnd(quint16 port, const QString &path)
    {
        Launch("devicebase/ws_client.py", {QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path),
                                           QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                                           QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    ~WsFrontEnd() { Close(); }

    bool WaitOpen()
    {
        return zavtest::WaitFor([this]() { return !Lines().empty(); }, kFrontEndWaitMs) && Lines().front().value("kind") == "open";
    }
    void Close()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        Send({{"op", "close"}});
        zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kFrontEndWaitMs);
    }
    void Request(const QJsonObject &request) { Send({{"op", "json"}, {"value", request}}); }
    // Returns once the service has read every frame sent before.
    bool Barrier()
    {
        const int id = ++m_barriers;
        Send({{"op", "barrier"}, {"id", id}});
        return zavtest::WaitFor([&]() {
            for (const QJsonObject &line : Lines())
                if (line.value("kind") == "barrier" && line.value("id").toInt() == id)
                    return true;
            return false;
        }, kFrontEndWaitMs);
    }
    // The JSON of every text received, in order.
    std::vector<QJsonObject> Texts() const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : Lines())
            if (line.value("kind") == "text")
                out.push_back(line.value("json").toObject());
        return out;
    }
    std::vector<QJsonObject> Replies(const QJsonValue &seq) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &text : Texts())
            if (text.contains("SEQ") && text.value("SEQ") == seq)
                out.push_back(text);
        return out;
    }
    std::vector<QJsonObject> Events(const QString &name) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &text : Texts())
            if (text.value("EVENT") == name)
                out.push_back(text);
        return out;
    }

private:
    int m_barriers = 0;
};

} // namespace zavtest
