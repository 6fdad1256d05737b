#pragma once
// The aircraft plug-in's views behind the service's WebSocket server, and front ends in other
// processes (ws_client.py) on their routes: requests as the browser sends them, the texts each
// received, and a barrier that returns once the service has read every frame sent before.
#include "JsonLinePeer.h"
#include "UavDeviceFixture.h"
#include "WebAnswers.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebSocketServer.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QProcess>

#include <functional>
#include <memory>
#include <vector>

namespace uavtest {

inline constexpr int kWaitMs = 30000;

class FrontEnd : public JsonLinePeer
{
public:
    FrontEnd(quint16 port, const QString &path)
    {
        Launch("devicebase/ws_client.py",
               {QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path),
                QString::fromUtf8(ZAVKeyStore::Key("ws_request_key")),
                QString::fromUtf8(ZAVKeyStore::Key("ws_reply_key"))});
    }
    ~FrontEnd() { Close(); }

    bool WaitOpen()
    {
        return zavtest::WaitFor([this]() { return !Lines().empty(); }, kWaitMs) && Lines().front().value("kind") == "open";
    }
    void Close()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        Send({{"op", "close"}});
        zavtest::WaitFor([this]() { return m_proc.state() == QProcess::NotRunning; }, kWaitMs);
    }
    void Request(const QJsonObject &request) { Send({{"op", "json"}, {"value", request}}); }
    // Returns once the service has read every frame sent before (a ping answered after them).
    bool Barrier()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return true;
        const int id = ++m_barriers;
        Send({{"op", "barrier"}, {"id", id}});
        return zavtest::WaitFor([&]() {
            for (const QJsonObject &line : Lines())
                if (line.value("kind") == "barrier" && line.value("id").toInt() == id)
                    return true;
            return false;
        }, kWaitMs);
    }
    // The texts received, in order.
    std::vector<QJsonObject> Texts() const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : Lines())
            if (line.value("kind") == "text")
                out.push_back(line);
        return out;
    }
    // The replies carrying this "SEQ" (the JSON values compared with their type).
    std::vector<QJsonObject> Replies(const QJsonValue &seq) const
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject &line : Texts())
            if (line.value("json").toObject().value("SEQ") == seq)
                out.push_back(line.value("json").toObject());
        return out;
    }
    QJsonObject Ask(const QJsonObject &request)
    {
        Request(request);
        const QJsonValue seq = request.value("SEQ");
        zavtest::WaitFor([&]() { return !Replies(seq).empty(); }, kWaitMs);
        const std::vector<QJsonObject> replies = Replies(seq);
        return replies.empty() ? QJsonObject() : replies.front();
    }
    int Events(const QString &name) const
    {
        int n = 0;
        for (const QJsonObject &line : Texts())
            n += line.value("json").toObject().value("EVENT") == name ? 1 : 0;
        return n;
    }

private:
    int m_barriers = 0;
};

// The aircraft plug-in in this process behind the service's WebSocket server, with front ends in
// other processes on its routes.
class UavViewTest : public UavDeviceTest
{
protected:
    void SetUp() override
    {
        UavDeviceTest::SetUp();
        server = std::make_unique<ZAVWebSocketServer>();
        server->SetAdmissionSpacingMs(0);
        ASSERT_TRUE(server->Listen(0)) << server->ListenError().toStdString();
    }
    void TearDown() override
    {
        fronts.clear();
        server.reset();
        UavDeviceTest::TearDown();
    }

    // The aircraft arrives and its routes are registered, as the host does it.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(bool firmPack, const QString &name = QStringLiteral("other"))
    {
        const auto record = Record(name);
        record->is_firm_pack = firmPack ? 1 : 0;
        const ZAVDeviceDll::HandlerCreators creators = dll->GetHandlerCreators(*record);
        for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
            server->registHandler(it.key() + "/" + record->device_key, it.value());
        Arrive(record);
        return record;
    }
    FrontEnd &Open(const QString &path)
    {
        fronts.push_back(std::make_unique<FrontEnd>(server->Port(), path));
        EXPECT_TRUE(fronts.back()->WaitOpen());
        return *fronts.back();
    }
    // Moves the clock until pred holds, letting the link, the event loop and the front ends in.
    // stepMs: how far the clock moves at a time; more than a second only for waits with nothing
    // on the link and no work outside it (a device that is gone, waited for by a long guard).
    bool Until(const std::function<bool()> &pred, int maxClockMs = 600000, int stepMs = 1000)
    {
        for (int moved = 0; moved <= maxClockMs; moved += stepMs) {
            // What the front ends sent has reached the view, the device has answered what that
            // started, and the front ends have read what came back before the clock moves.
            for (const auto &front : fronts)
                front->Barrier();
            Settle();
            QCoreApplication::processEvents();
            for (const auto &front : fronts)
                front->Barrier();
            if (pred())
                return true;
            // An answer on its way from a server reaches the device's managers before the clock
            // moves: a slow server must not look like a time-out that only the clock caused.
            if (upgradetest::AwaitAnswers()) {
                moved -= stepMs;
                continue;
            }
            Tick(stepMs);
        }
        return pred();
    }

    std::unique_ptr<ZAVWebSocketServer> server;
    std::vector<std::unique_ptr<FrontEnd>> fronts;
};

} // namespace uavtest
