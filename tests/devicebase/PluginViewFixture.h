#pragma once
// A plug-in's views behind the service's WebSocket server, with front ends in other processes
// (ws_client.py) on their routes, and the device on the simulator: the device fixture of the
// plug-in (DeviceFixture: its simulator, record and plug-in object) with the server, the front
// ends, a clock that moves only once the front ends' frames are read and the link has settled,
// and requests answered behind a barrier request.
#include "WsFrontEnd.h"
#include "ZAVDeviceDll.h"
#include "ZAVWebSocketServer.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace zavtest {

template <class DeviceFixture>
class PluginViewFixture : public DeviceFixture
{
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        server = std::make_unique<ZAVWebSocketServer>();
        server->SetAdmissionSpacingMs(0);
        ASSERT_TRUE(server->Listen(0)) << server->ListenError().toStdString();
    }
    void TearDown() override
    {
        fronts.clear();
        server.reset();
        DeviceFixture::TearDown();
    }

    // The record's routes on the server, as the host registers them before the device's arrival.
    void RegisterRoutes(const tagDEVICE_ATTRIBUTE &record)
    {
        const ZAVDeviceDll::HandlerCreators creators = this->dll->GetHandlerCreators(record);
        for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
            server->registHandler(it.key() + "/" + record.device_key, it.value());
    }
    WsFrontEnd &Open(const QString &path)
    {
        fronts.push_back(std::make_unique<WsFrontEnd>(server->Port(), path));
        EXPECT_TRUE(fronts.back()->WaitOpen());
        return *fronts.back();
    }
    // Moves the clock until pred holds, the front ends' frames read and the link settled first.
    bool Until(const std::function<bool()> &pred, int maxClockMs = 300000, int stepMs = 200)
    {
        for (int moved = 0; moved <= maxClockMs; moved += stepMs) {
            for (const auto &front : fronts)
                front->Barrier();
            this->Settle();
            this->Pump(pred);
            QCoreApplication::processEvents();
            for (const auto &front : fronts)
                front->Barrier();
            if (pred())
                return true;
            this->Tick(stepMs);
        }
        return pred();
    }
    // A request and its answers once everything it started has settled; a later request's answer is
    // the barrier behind which a second answer would have come.
    std::vector<QJsonObject> Ask(WsFrontEnd &front, const QJsonObject &request, int maxClockMs = 60000)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        Until([&] { return !front.Replies(seq).empty(); }, maxClockMs);
        const QString barrier = QStringLiteral("barrier-%1").arg(++m_barrierSeq);
        front.Request({{"CMD", "no_such_command"}, {"SEQ", barrier}});
        Until([&] { return !front.Replies(barrier).empty(); });
        return front.Replies(seq);
    }

    // The commands a view names in its answer to a request it does not take ("EXIST_COMMANDS").
    static QStringList Names(const QJsonObject &reply)
    {
        QStringList out;
        for (const QJsonValue &v : reply.value("EXIST_COMMANDS").toArray())
            out << v.toString();
        return out;
    }

    std::unique_ptr<ZAVWebSocketServer> server;
    std::vector<std::unique_ptr<WsFrontEnd>> fronts;

private:
    int m_barrierSeq = 0;
};

} // namespace zavtest
