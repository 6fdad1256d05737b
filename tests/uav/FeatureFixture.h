#pragma once
// The aircraft's feature managers against the device simulator on a pseudo-terminal, through the
// real transport and request engine, with the process clock held by hand. Replies are collected
// as a view's reply function would receive them, events as the view would forward them.
#include "SerialIo.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVSimBarrier.h"
#include "ZAVSimFixture.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

class FeatureFixture : public ZAVSimFixture
{
protected:
    void StartSim(const QStringList &handlers)
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        QStringList args;
        for (const QString &h : handlers)
            args << QStringLiteral("--handlers") << h;
        ASSERT_TRUE(sim.Start(args)) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
    }
    void TearDown() override
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    // A reply function that records into replies.
    std::function<void(QJsonObject)> Recorder()
    {
        return [this](QJsonObject r) { replies << r; };
    }
    // Sends a frame from a module to the host, then waits until the host has handled it: the
    // answer of a later question comes after it on the same line.
    void Push(int cmdSet, int cmdId, const QByteArray &payloadHex, const QJsonArray &sender,
              const QJsonArray &receiver = QJsonArray{10, 1})
    {
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", sender},
                             {"receiver", receiver},
                             {"seq", 0x4321},
                             {"cmd_set", cmdSet},
                             {"cmd_id", cmdId},
                             {"ack", false},
                             {"payload", QString::fromLatin1(payloadHex)}});
        ASSERT_TRUE(AnswerBarrier());
    }
    // Runs an operation of a manager until its reply, then lets every resend run out: the
    // operation must have answered once in all.
    template <typename M>
    QJsonObject RunOp(M &manager, void (M::*op)(const QJsonObject &, std::function<void(QJsonObject)>),
                      const QJsonObject &request)
    {
        (manager.*op)(request, Recorder());
        EXPECT_TRUE(WaitUntil([&] { return !replies.isEmpty(); }));
        RunOut();
        EXPECT_EQ(replies.size(), 1);
        return replies.value(0);
    }
    void NextCase()
    {
        RunOut();
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        replies.clear();
        events.clear();
    }

    QList<QJsonObject> replies;
    QList<QJsonObject> events;
};
