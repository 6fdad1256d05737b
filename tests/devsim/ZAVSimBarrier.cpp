#include "ZAVSimBarrier.h"

#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <memory>

namespace zavsim {

namespace {

ZAVV1CmdPacker Packer(int cmdId)
{
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = cmdId;
    return packer;
}

int NextMarkerSeq()
{
    // The frame carries 16 bits of it; the simulator and Marker compare those.
    static int seq = 0;
    seq = (seq + 1) & 0xFFFF;
    return seq;
}

Deeds DeedsOf(const QJsonObject &idle)
{
    Deeds deeds;
    if (!idle.isEmpty()) {
        deeds.answered = idle.value("received").toInt() - idle.value("unanswered").toInt();
        deeds.sent = idle.value("sent").toInt();
    }
    return deeds;
}

} // namespace

bool Marker(ZAVDevSim &sim, ZAVCmdIo &io)
{
    const int mine = NextMarkerSeq();
    ZAVCommand marker;
    if (!Packer(kMarkerId).Pack(marker, mine))
        return false;
    const int backs = sim.BackCount();
    io.WriteRawData(marker.wireFrame);
    bool seen = false;
    int looked = 0;
    zavsim::WaitOnEvents([&] {
        const QList<QJsonObject> rx = sim.Received();
        if (rx.size() < looked)
            looked = 0;
        // Only the frames that came since the last look: a long run keeps thousands.
        for (int i = rx.size() - 1; i >= looked && !seen; --i)
            seen = rx[i].value("cmd_set").toInt() == kMarkerSet && rx[i].value("seq").toInt() == mine;
        looked = rx.size();
        return seen || sim.HungUp() || sim.BackCount() != backs;
    }, 10000);
    return seen;
}

bool Question(ZAVDevSim &sim, ZAVCmdIo &io)
{
    ZAVV1CmdPacker packer = Packer(kQuestionId);
    packer.ackType = 2;
    ZAVCommand question;
    if (!packer.Pack(question, 0))
        return false;
    auto answered = std::make_shared<bool>(false);
    ZAVLifeToken life;
    io.WriteCommand(question, [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                    life.Watch().Hook());
    // The engine hands its answers to this thread as events, so the wait wakes on them.
    return zavsim::WaitOnEvents([&] { return *answered || sim.HungUp(); }, 2000) && *answered;
}

int AnsweredBy(ZAVDevSim &sim)
{
    const QJsonObject stats = sim.Command(QJsonObject{{"cmd", "stats"}});
    return stats.value("received").toInt() - stats.value("unanswered").toInt();
}

bool Idle(ZAVDevSim &sim)
{
    return !sim.Command(QJsonObject{{"cmd", "idle"}}).isEmpty();
}

Deeds IdleDeeds(ZAVDevSim &sim)
{
    return DeedsOf(sim.Command(QJsonObject{{"cmd", "idle"}}));
}

namespace {

// Writes a marker behind everything written so far and sends the control command with its
// sequence number; the simulator holds the answer until the marker has come in. Without a
// marker frame the command goes alone, unmarked.
QJsonObject MarkedCommand(ZAVDevSim &sim, ZAVCmdIo &io, QJsonObject cmd, bool &marked)
{
    marked = false;
    const int mine = NextMarkerSeq();
    ZAVCommand marker;
    if (Packer(kMarkerId).Pack(marker, mine)) {
        io.WriteRawData(marker.wireFrame);
        cmd.insert("marker", mine);
    }
    const QJsonObject answer = sim.Command(cmd);
    marked = answer.value("marked").toBool();
    return answer;
}

} // namespace

Deeds MarkedIdleDeeds(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked)
{
    return DeedsOf(MarkedCommand(sim, io, QJsonObject{{"cmd", "idle"}}, marked));
}

int MarkedAnsweredBy(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked)
{
    const QJsonObject stats = MarkedCommand(sim, io, QJsonObject{{"cmd", "stats"}}, marked);
    return stats.value("received").toInt() - stats.value("unanswered").toInt();
}

Deeds MarkedCounts(ZAVDevSim &sim, ZAVCmdIo &io, bool &marked)
{
    return DeedsOf(MarkedCommand(sim, io, QJsonObject{{"cmd", "stats"}}, marked));
}

bool IsBarrierFrame(const QJsonObject &frame)
{
    return frame.value("cmd_set").toInt() == kMarkerSet;
}

} // namespace zavsim
