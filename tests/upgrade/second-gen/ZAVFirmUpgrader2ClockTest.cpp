// The second-generation upgrader takes all its time from the injected clock: the run time it
// reports and the name of the device log it stores after a failure. The run goes against the
// device simulator's upgrading module; the service log is read back by the independent reader.
#include "LogTestUtil.h"
#include "Upgrader2Rig.h"
#include "ZAVClock.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVLogger.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using namespace upg2;

TEST(FirmUpgrader2Clock, RunTimeAndStoredLogNameComeFromTheClock)
{
    Rig rig("test-air-ac");
    ASSERT_TRUE(rig.started);
    logtest::EnsureLogger();
    const QDateTime wallAtStart = rig.clock->WallNow();
    const int64_t monotonicAtStart = rig.clock->MonotonicMs();
    // The module verifies by push (0xF7) and never pushes: the run ends in its 180 s wait.
    rig.Facts({{"upgrade_mode", "0104"},
               {"block_size", 512},
               {"verify_push", true},
               {"pushes", QJsonArray()},
               {"upgrade_log", QString::fromLatin1(Bytes(300, 4).toHex())}});
    rig.Make();
    rig.upgrader->UpgradeFirmPack(kVersion, nullptr);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Frames(0x0A).isEmpty(); }, 30000)) << rig.Trace();
    rig.Quiesce();
    rig.clock->AdvanceMs(179000);
    ASSERT_TRUE(rig.Drive([&] { return !rig.Finishes().isEmpty(); }, 20000, 500)) << rig.Trace();
    const int64_t clockMs = rig.clock->MonotonicMs() - monotonicAtStart;

    // The stored device log is named by the clock's wall time, within the run.
    const QStringList files = QDir(ZAVFirmUpgrader2::DeviceLogFolder()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QDateTime named = QDateTime::fromString(files.first().left(19), QStringLiteral("yyyy_MM_dd@HH_mm_ss"));
    ASSERT_TRUE(named.isValid()) << files.first().toStdString();
    EXPECT_GE(named, wallAtStart.addSecs(179)) << files.first().toStdString();
    EXPECT_LE(named, rig.clock->WallNow()) << files.first().toStdString();

    // The run time of the report is the clock's: at least the 179 s it was moved on by hand.
    const QRegularExpression timeLine(QStringLiteral("\\[ZAVFirmUpgrader2 *\\] =+ Time : +([0-9.]+) second"));
    QList<double> seconds;
    for (const QByteArray &line : logtest::StoredLines()) {
        const QRegularExpressionMatch m = timeLine.match(QString::fromUtf8(line));
        if (m.hasMatch())
            seconds << m.captured(1).toDouble();
    }
    ASSERT_EQ(seconds.size(), 1);
    EXPECT_GE(seconds.first(), 179.0);
    EXPECT_LE(seconds.first(), clockMs / 1000.0 + 0.005);
}

} // namespace
