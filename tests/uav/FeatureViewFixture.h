#pragma once
// The views of the aircraft's feature managers behind the service's WebSocket server, with front
// ends in other processes on their routes, the aircraft's modules on the simulator (general,
// payload kit, gimbal, perception, SDK) and the real managers of the device object.
#include "UavViewFixture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QJsonObject &o, std::ostream *os)
{
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

namespace uavtest {

class FeatureViewTest : public UavViewTest
{
protected:
    void SetUp() override
    {
        for (const char *handler : {"modkit", "gimbal", "perceive", "sdk"})
            simArguments << "--handlers" << handler;
        UavViewTest::SetUp();
    }

    // Sends the request, lets the device and the clock run until its reply has come, then runs
    // out every resend and time-out: the reply returned must be the only one with its "SEQ".
    QJsonObject Run(FrontEnd &front, const QJsonObject &request)
    {
        const QJsonValue seq = request.value("SEQ");
        front.Request(request);
        EXPECT_TRUE(Until([&]() { return !front.Replies(seq).empty(); }));
        Quiet();
        const std::vector<QJsonObject> replies = front.Replies(seq);
        EXPECT_EQ(replies.size(), 1u) << request.value("CMD").toString().toStdString();
        QJsonObject reply = replies.empty() ? QJsonObject() : replies.front();
        EXPECT_EQ(reply.value("SEQ"), seq);
        reply.remove("SEQ");
        return reply;
    }
    // Whatever would still happen (resends, time-outs, late answers) has happened and reached
    // every front end.
    void Quiet()
    {
        RunOut();
        QCoreApplication::processEvents();
        for (const auto &front : fronts)
            front->Barrier();
    }
    // The device forgets its rules and what it received.
    void NextCase()
    {
        Quiet();
        sim.Command(QJsonObject{{"cmd", "clear"}});
        sim.ClearReceived();
    }

    static QStringList Names(const QJsonObject &reply)
    {
        QStringList names;
        for (const QJsonValue &name : reply.value("EXIST_COMMANDS").toArray())
            names << name.toString();
        return names;
    }
    static QJsonObject Failure(int type, int sub, int step)
    {
        return QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", type}, {"ERROR_SUB_CODE", sub},
                           {"ERROR_STEP_CODE", step}};
    }
    // The answer of a request whose aircraft has gone.
    static QJsonObject Gone() { return QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the aircraft is gone"}}; }
};

} // namespace uavtest
