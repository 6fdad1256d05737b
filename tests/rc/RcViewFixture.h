#pragma once
// The controller plug-in's views behind the service's WebSocket server, with front ends in other
// processes (ws_client.py) on their routes, and the controller on the simulator: requests as the
// browser sends them, the texts each front end received, and a barrier that returns once the
// service has read every frame sent before.
#include "WsFrontEnd.h"
#include "RcDeviceFixture.h"
#include "ZAVWebSocketServer.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <functional>
#include <memory>
#include <vector>

namespace rctest {

inline constexpr int kWaitMs = 30000;

using FrontEnd = zavtest::WsFrontEnd;

class RcViewTest : public RcDeviceTest
{
protected:
    void SetUp() override
    {
        RcDeviceTest::SetUp();
        server = std::make_unique<ZAVWebSocketServer>();
        server->SetAdmissionSpacingMs(0);
        ASSERT_TRUE(server->Listen(0)) << server->ListenError().toStdString();
    }
    void TearDown() override
    {
        fronts.clear();
        server.reset();
        RcDeviceTest::TearDown();
    }

    // The controller arrives and its routes are registered, as the host does it.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Connect(const QString &name, bool firmPack = false,
                                                 const QString &key = QStringLiteral("k1"))
    {
        const auto record = Record(name, key);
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
    // Moves the clock until pred holds, the front ends' frames read and the link settled first.
    bool Until(const std::function<bool()> &pred, int maxClockMs = 300000, int stepMs = 200)
    {
        for (int moved = 0; moved <= maxClockMs; moved += stepMs) {
            for (const auto &front : fronts)
                front->Barrier();
            Settle();
            QCoreApplication::processEvents();
            for (const auto &front : fronts)
                front->Barrier();
            if (pred())
                return true;
            Tick(stepMs);
        }
        return pred();
    }
    // A request and its answers once everything it started has settled.
    std::vector<QJsonObject> Ask(FrontEnd &front, const QJsonObject &request, int maxClockMs = 60000)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        Until([&] { return !front.Replies(seq).empty(); }, maxClockMs);
        // A later request's answer is the barrier behind which a second answer would have come.
        const int barrier = ++m_barrierSeq;
        front.Request({{"CMD", "no_such_command"}, {"SEQ", QStringLiteral("barrier-%1").arg(barrier)}});
        Until([&] { return !front.Replies(QStringLiteral("barrier-%1").arg(barrier)).empty(); });
        return front.Replies(seq);
    }

    std::unique_ptr<ZAVWebSocketServer> server;
    std::vector<std::unique_ptr<FrontEnd>> fronts;

private:
    int m_barrierSeq = 0;
};

} // namespace rctest
