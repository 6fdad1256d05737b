#include "UploadFixture.h"

#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QRandomGenerator>

namespace fttest {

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
    zavtest::WaitFor([] { return false; }, 50);
    return true;
}

} // namespace fttest
