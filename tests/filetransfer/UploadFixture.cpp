/*
 * Ties a hand-held process clock, a device simulator and a real ZAVCmdIo into one upload test
 * bench. SetUp installs the clock, and StartSim must then open the link before Drive, Settle or
 * Barrier can use io. The upload reports into a Calls record, which Drive polls for the end while
 * it moves the clock. TearDown closes the link before it stops the simulator, and gives up the
 * clock last.
 */
#include "UploadFixture.h"

#include "LinkDriver.h"
#include "ZAVSimBarrier.h"
#include "ZAVTestUtil.h"

#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

namespace fttest {

// The returned function shares ownership of the record, so a late call still has somewhere to
// write after the test drops its own pointer.
FileTransferCallback Calls::Callback(const std::shared_ptr<Calls> &self)
{
    return [self](bool success, int progress, const QJsonObject &info) {
        // A failed end is told from a progress report only by its negative percentage: (false, 40)
        // is progress, (false, -1) and (true, 100) are ends.
        if (progress >= 0 && !success) {
            // Repeating a percentage is allowed: 40 then 40 passes, 40 then 39 sets the flag.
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
}

void UploadFixture::TearDown()
{
    // io is still null if StartSim was not called or its simulator did not start.
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

void UploadFixture::Receiver(const QJsonObject &settings, int type, int index)
{
    QJsonObject cmd = settings;
    // insert replaces an existing key, so settings cannot override the command or the module.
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
    // The same n gives the same bytes on each run; content keeps them for comparison with what
    // arrived.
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

// Flow packs two counters into one number, frames above bit 32 and reports below: 3 frames and 2
// reports give (3 << 32) | 2, so a change in either holds the clock still. The closing 40000 ms
// come on top of maxClockMs.
bool UploadFixture::Drive(const std::shared_ptr<Calls> &calls, int maxClockMs)
{
    // Progress counts as flow as much as frames do: a check answered moves the upload on.
    const auto flow = [&] { return (qint64(sim.ReceivedCount()) << 32) | qint64(calls->progress.size()); };
    if (!DriveLink(settler, sim, *io, *clock, [&] { return calls->ends > 0; }, flow, maxClockMs))
        return false;
    // A second end, if any, would show once the clock has run well past every time-out, the
    // device answering what the host writes on the way.
    settler.Advance(sim, *io, *clock, 40000, 1000);
    return true;
}

void UploadFixture::Barrier()
{
    // Posted calls may still write frames, so they must run before the marker is sent.
    ASSERT_TRUE(zavtest::Flush(io.get()));
    // A device that has gone takes nothing more: there is nothing left to wait for.
    if (!io->IsOpen() || sim.HungUp())
        return;
    ASSERT_TRUE(zavsim::Marker(sim, *io) || sim.HungUp()) << "no marker reached the simulator";
}

void UploadFixture::Settle()
{
    settler.Settle(sim, *io);
}

void UploadFixture::DeviceAck(const char *payloadHex)
{
    // The counter is shared by all tests in the process; the first frame carries 0x5001, and the
    // mask wraps 0xFFFF to 0.
    static int seq = 0x5000;
    sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray{29, 3}}, {"receiver", QJsonArray{10, 0}},
                         {"seq", ++seq & 0xFFFF}, {"cmd_set", 0}, {"cmd_id", 0x2A}, {"ack", true}, {"payload", payloadHex}});
}

QList<QJsonObject> UploadFixture::HostFrames() const
{
    QList<QJsonObject> out;
    for (const QJsonObject &frame : sim.Received())
        if (!zavsim::IsBarrierFrame(frame))
            out << frame;
    return out;
}

} // namespace fttest
