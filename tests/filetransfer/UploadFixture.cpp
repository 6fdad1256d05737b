#include "UploadFixture.h"

#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

namespace fttest {

namespace {
// Markers and settle requests: a command set no device of these tests speaks. The simulator
// answers the settle request (after kSettleAnswerDelayMs) and never the marker.
constexpr int kMarkerSet = 0xEE;
constexpr int kMarkerId = 0xED;
constexpr int kSettleId = 0xEE;
// Longer than any delay the receiver puts on a frame of its own.
constexpr int kSettleAnswerDelayMs = 20;
constexpr int kTries = 10;

ZAVCommand MarkerFrame(int cmdId, int seq, int ackType)
{
    ZAVV1CmdPacker packer;
    packer.sender = MODULE_ID(10, 1);
    packer.receiver = MODULE_ID(30, 0);
    packer.cmdSet = kMarkerSet;
    packer.cmdId = cmdId;
    packer.ackType = ackType;
    ZAVCommand frame;
    EXPECT_TRUE(packer.Pack(frame, seq));
    return frame;
}
} // namespace

FileTransferCallback Calls::Callback(const std::shared_ptr<Calls> &self)
{
    return [self](bool success, int progress, const QJsonObject &info) {
        if (progress >= 0 && !success) {
            if (self->ends > 0 || progress >= 100 || (!self->progress.empty() && progress < self->progress.back()))
                self->badProgress = true;
            self->progress.push_back(progress);
            return;
        }
        ++self->ends;
        self->success = success;
        self->endProgress = progress;
        self->info = info;
    };
}

void UploadFixture::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
}

void UploadFixture::StartSim(const QStringList &lineArgs)
{
    QStringList args{QStringLiteral("--handlers"), QStringLiteral("general"), QStringLiteral("--handlers"),
                     QStringLiteral("ftreceiver")};
    ASSERT_TRUE(sim.Start(args + lineArgs)) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    ASSERT_GE(sim.Rule(QJsonObject{{"cmd_set", kMarkerSet}, {"cmd_id", kSettleId}},
                       QJsonObject{{"delay_ms", kSettleAnswerDelayMs}}),
              0);
}

void UploadFixture::TearDown()
{
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

void UploadFixture::Receiver(const QJsonObject &settings, int type, int index)
{
    QJsonObject cmd = settings;
    cmd.insert(QStringLiteral("cmd"), QStringLiteral("ftreceiver"));
    cmd.insert(QStringLiteral("module"), QJsonArray{type, index});
    ASSERT_FALSE(sim.Command(cmd).isEmpty());
}

QJsonObject UploadFixture::ReceiverState(int type, int index)
{
    return sim.Command({{QStringLiteral("cmd"), QStringLiteral("ftreceiver_state")},
                        {QStringLiteral("module"), QJsonArray{type, index}}});
}

QString UploadFixture::MakeFile(int n, const QString &name)
{
    QRandomGenerator rng(static_cast<quint32>(n) + 17);
    content.resize(n);
    for (int i = 0; i < n; ++i)
        content[i] = static_cast<char>(rng.bounded(256));
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path;
}

bool UploadFixture::Drive(const std::shared_ptr<Calls> &calls, int maxClockMs)
{
    int moved = 0;
    int seen = -1;
    size_t progressSeen = 0;
    while (calls->ends == 0) {
        zavtest::WaitFor([&] { return calls->ends > 0; }, 40);
        if (calls->ends > 0)
            break;
        // Frames still flowing: the upload is moving on its own, the clock stays.
        if (sim.ReceivedCount() != seen || calls->progress.size() != progressSeen) {
            seen = sim.ReceivedCount();
            progressSeen = calls->progress.size();
            continue;
        }
        if (moved >= maxClockMs)
            return false;
        clock->AdvanceMs(100);
        io->OnCheckTimerOut();
        moved += 100;
    }
    // A second end, if any, would show once the clock has run well past every time-out.
    for (int i = 0; i < 40; ++i) {
        clock->AdvanceMs(1000);
        io->OnCheckTimerOut();
        QCoreApplication::processEvents();
    }
    Settle();
    return true;
}

void UploadFixture::Barrier()
{
    static int seq = 0;
    ASSERT_TRUE(zavtest::Flush(io.get()));
    if (!io->IsOpen())
        return;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int mine = ++seq & 0xFFFF;
        io->WriteRawData(MarkerFrame(kMarkerId, mine, 0).wireFrame);
        auto arrived = [&] {
            for (const QJsonObject &f : sim.Received())
                if (f.value("cmd_set").toInt() == kMarkerSet && f.value("cmd_id").toInt() == kMarkerId &&
                    f.value("seq").toInt() == mine)
                    return true;
            return false;
        };
        // A device that has gone takes nothing more: there is nothing left to wait for.
        if (zavtest::WaitFor([&] { return sim.HungUp() || arrived(); }, 5000))
            return;
    }
    FAIL() << "no marker reached the simulator";
}

void UploadFixture::Settle()
{
    Barrier();
    if (sim.HungUp() || !io->IsOpen())
        return;
    static int seq = 0x8000;
    ZAVLifeToken life;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        auto answered = std::make_shared<bool>(false);
        // Tried once: on a lossy line a lost question or answer is asked again with a new one.
        io->WriteCommand(MarkerFrame(kSettleId, ++seq & 0xFFFF, 2),
                         [answered](const ZAVCommand &) { *answered = true; }, nullptr, 0, false, 1000,
                         life.Watch().Hook());
        if (zavtest::WaitFor([&] { return *answered; }, 5000))
            return;
    }
    FAIL() << "no settle request was answered";
}

void UploadFixture::DeviceAck(const char *payloadHex)
{
    static int seq = 0x5000;
    sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{29, 3}}, {"receiver", QJsonArray{10, 0}},
                         {"seq", ++seq & 0xFFFF}, {"cmd_set", 0}, {"cmd_id", 0x2A}, {"ack", true}, {"payload", payloadHex}});
}

QList<QJsonObject> UploadFixture::HostFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (frame.value("cmd_set").toInt() != kMarkerSet)
            out << frame;
    return out;
}

} // namespace fttest
