// Log-list fetching against the simulator: the log-export start answered by its general module,
// the configuration file served by its file sender, parsed by a stand-in for the log
// configuration's parser (one entry per non-empty line).
#include "LinkDriver.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVCommonLogModule.h"
#include "ZAVGeneralFileListFetcher.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Stands in for the real parser behind the fetcher's reader interface, so that the tests can
// choose the entries through the bytes of the served file.
class LineReader : public ZAVLogConfigReader
{
public:
    // Each line's text goes into mtime_s, where Lines reads it back. "first\nsecond\n" splits into
    // three parts, and the empty last one is skipped, leaving two entries. A file that can't be
    // opened gives an empty list, not null.
    std::shared_ptr<ZAVCommonLogInfoList> FromConfigFile(const QString &path) override
    {
        parsed.append(path);
        auto list = std::make_shared<ZAVCommonLogInfoList>();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (!line.isEmpty()) {
                    ZAVCommonLogInfo boot;
                    boot.mtime_s = QString::fromUtf8(line);
                    list->append(boot);
                }
        return list;
    }
    std::shared_ptr<ZAVCommonLogInfoList> NewList() override { return std::make_shared<ZAVCommonLogInfoList>(); }
    bool IsEmpty(const ZAVCommonLogInfoList &list) override { return list.isEmpty(); }
    QStringList parsed;
};

// The boots' texts, one per line of the configuration.
QStringList Lines(const ZAVCommonLogInfoList &list)
{
    QStringList lines;
    for (const ZAVCommonLogInfo &boot : list)
        lines.append(boot.mtime_s);
    return lines;
}

// Holds what the fetch callback delivered. The call count tells a fetch that has not answered yet
// (0) from one that answered with a failure, and shows a callback that came twice.
struct Outcome
{
    int calls = 0;
    bool ok = false;
    std::shared_ptr<ZAVCommonLogInfoList> list;
};

// Runs a fetcher over a link opened on the simulator's terminal, with time under the test's
// control. Tests set up the device with Device, run Fetch and then read outcome.
class FetcherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Qt's data location on Linux follows this variable, so what is stored under it lands in
        // the temporary directory and is removed with it.
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        clock = std::make_shared<ZAVManualClock>();
        // Installed before the link and the fetcher are made, so both start out under the manual
        // clock.
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(QStringList{QStringLiteral("--handlers"), QStringLiteral("general"),
                                          QStringLiteral("--handlers"), QStringLiteral("ftsender")}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        reader = std::make_shared<LineReader>();
        fetcher = std::make_unique<ZAVGeneralFileListFetcher>(MODULE_ID(10, 0), MODULE_ID(29, 3), io, reader);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the fetcher uses the link, so it goes while the
        // link is still open, and the manual clock is taken out last.
        fetcher.reset();
        io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    // Sets both halves of the device to agree: the general module names exportPath, and the file
    // sender serves config under that path. The sender argument adds faults such as stop_after. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void Device(const QString &exportPath, const QByteArray &config, QJsonObject sender = {})
    {
        ASSERT_FALSE(sim.Command({{"cmd", "general"}, {"module", QJsonArray{29, 3}}, {"log_export_path", exportPath}})
                         .isEmpty());
        sender.insert(QStringLiteral("cmd"), QStringLiteral("ftsender"));
        sender.insert(QStringLiteral("module"), QJsonArray{29, 3});
        QString key = exportPath;
        // The file is keyed by the path up to its first NUL; a path without one is kept whole.
        key.truncate(key.indexOf(QChar(0)) < 0 ? key.size() : key.indexOf(QChar(0)));
        sender.insert(QStringLiteral("files"), QJsonObject{{key, QString::fromLatin1(config.toHex())}});
        ASSERT_FALSE(sim.Command(sender).isEmpty());
    }
    QJsonArray Requests()
    {
        return sim.Command({{"cmd", "ftsender_state"}, {"module", QJsonArray{29, 3}}}).value("requests").toArray();
    }
    // Returns true once the callback has come within the limit, whether the fetch succeeded or
    // not; callers must look at outcome.ok for that.
    bool Fetch()
    {
        // Without this reset the call count of an earlier case would end the wait at once.
        outcome = Outcome();
        fetcher->GetConfigFilePath([this](bool ok, std::shared_ptr<ZAVCommonLogInfoList> list) {
            ++outcome.calls;
            outcome.ok = ok;
            outcome.list = std::move(list);
        });
        return fttest::DriveLink(settler, sim, *io, *clock, [&] { return outcome.calls > 0; },
                                 [&] { return qint64(sim.ReceivedCount()); }, 60000);
    }

    QTemporaryDir dir;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    std::shared_ptr<LineReader> reader;
    std::unique_ptr<ZAVGeneralFileListFetcher> fetcher;
    Outcome outcome;
};

TEST_F(FetcherTest, ConfigurationIsFetchedWithTheWholePathField)
{
    struct Case
    {
        const char *what;
        QString path;
    } cases[] = {{"NUL-padded", QStringLiteral("/cfg/log.cfg")},
                 {"filling the field", QStringLiteral("/cfg/") + QString(128 - 9, QLatin1Char('c')) + ".cfg"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device(c.path, "first\nsecond\n");
        ASSERT_TRUE(Fetch());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.ok);
        ASSERT_TRUE(outcome.list);
        EXPECT_EQ(Lines(*outcome.list), (QStringList{"first", "second"}));
        // The send-file request carries the length 128 and the whole field.
        const QByteArray request = QByteArray::fromHex(Requests().last().toString().toLatin1());
        // The 133 bytes are two before the path field, the 128 of the field and three after it.
        ASSERT_EQ(request.size(), 128 + 5);
        // The cast matters where char is signed: 0x80 would read as -128 there and never equal
        // 128.
        EXPECT_EQ(uint8_t(request[1]), 0x80);
        // Compares as many bytes as the path has: 12 for the short one, the whole field for the
        // long one.
        EXPECT_EQ(request.mid(2, c.path.size()), c.path.toLatin1());
        // The local folder must be gone by the time the fetch has answered, so nothing downloaded
        // stays behind.
        EXPECT_FALSE(QDir(ZAVGeneralFileListFetcher::LocalFolder()).exists());
    }
}

TEST_F(FetcherTest, FetcherOfADeviceRecordFetchesFromAV3Module)
{
    // A controller-kind device answers log exports from (29, 3); its product's window follows
    // its link, here not USB 3.0.
    tagDEVICE_ATTRIBUTE attribute;
    attribute.hardware_id = QStringLiteral("jk-test");
    attribute.device_name = QStringLiteral("test-air-kilo");
    attribute.is_usb3 = 0;
    attribute.cmd_io = io;
    fetcher = std::make_unique<ZAVGeneralFileListFetcher>(attribute, reader);
    // The same module as before but with an extension, set before the fetch starts; it comes back
    // below as the 4 in the pair (3, 4).
    MODULE_ID receiver(29, 3);
    receiver.extension = 4;
    fetcher->SetReceiver(receiver);
    Device(QStringLiteral("/cfg/log.cfg"), "only\n");
    ASSERT_TRUE(Fetch());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    ASSERT_TRUE(outcome.list);
    EXPECT_EQ(Lines(*outcome.list), QStringList{"only"});
    const QJsonObject state = sim.Command({{"cmd", "ftsender_state"}, {"module", QJsonArray{29, 3}}});
    EXPECT_EQ(state.value("seen").toArray(), (QJsonArray{QJsonValue(QJsonArray{3, 4})}));
    EXPECT_EQ(state.value("windows").toArray(), QJsonArray{2800});
}

TEST_F(FetcherTest, EmptyMissingAndFailedConfigurations)
{
    struct Case
    {
        const char *what;
        QByteArray config;
        QJsonObject sender;
        QJsonObject rule;
        // Tells two kinds of failure apart. An empty file and one refused with 0xE3 both give an
        // empty list, while a broken transfer or a failed export start gives null; ok is false in
        // all five cases.
        bool listNull;
    } cases[] = {
        {"no entry in the file", "", {}, {}, false},
        {"no configuration file", "x", {{"send_code", 0xE3}}, {}, false},
        {"data stops", QByteArray(5000, 'x'), {{"stop_after", 1}}, {}, true},
        {"export start refused", "x", {}, {{"match", QJsonObject{{"cmd_id", 0xEA}}}, {"reply", QJsonObject{{"payload", "05"}}}}, true},
        {"export start unanswered", "x", {}, {{"match", QJsonObject{{"cmd_id", 0xEA}}}, {"reply", QJsonValue()}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.Command({{"cmd", "clear"}});
        // The rules went with the last case, the settling question's too.
        if (!c.rule.isEmpty()) {
            // The case is const, so the command name is added to a copy of its rule.
            QJsonObject rule = c.rule;
            rule.insert(QStringLiteral("cmd"), QStringLiteral("rule"));
            ASSERT_FALSE(sim.Command(rule).isEmpty());
        }
        Device(QStringLiteral("/cfg/log.cfg"), c.config, c.sender);
        ASSERT_TRUE(Fetch());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.list == nullptr, c.listNull);
        if (outcome.list) {
            EXPECT_TRUE(outcome.list->isEmpty());
        }
    }
}

// One fetch at a time: a second asked while the first runs is answered at once as a failure,
// and the first still ends with its own result, once.
TEST_F(FetcherTest, ASecondFetchWhileOneRunsIsRefusedAndTheFirstAnswersOnce)
{
    Device(QStringLiteral("/cfg/log.cfg"), "first\n");
    int secondCalls = 0;
    // The flag and the list start as the opposite of what is expected, so the checks pass only if
    // the callback really wrote to them.
    bool secondOk = true;
    std::shared_ptr<ZAVCommonLogInfoList> secondList = std::make_shared<ZAVCommonLogInfoList>();
    outcome = Outcome();
    // Fetch can't be used here, because it drives the link until the answer has come and would
    // leave no running fetch to collide with.
    ASSERT_TRUE(fetcher->GetConfigFilePath([this](bool ok, std::shared_ptr<ZAVCommonLogInfoList> list) {
        ++outcome.calls;
        outcome.ok = ok;
        outcome.list = std::move(list);
    }));
    EXPECT_FALSE(fetcher->GetConfigFilePath([&](bool ok, std::shared_ptr<ZAVCommonLogInfoList> list) {
        ++secondCalls;
        secondOk = ok;
        secondList = std::move(list);
    }));
    // The link has not been driven since the call, so the refusal must have come from inside
    // GetConfigFilePath itself.
    EXPECT_EQ(secondCalls, 1);
    EXPECT_FALSE(secondOk);
    EXPECT_FALSE(secondList);
    ASSERT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] { return outcome.calls > 0; },
                                  [&] { return qint64(sim.ReceivedCount()); }, 60000));
    // Lets the link run on after the answer, so that a late second callback of either fetch would
    // show in the counts below.
    settler.Advance(sim, *io, *clock, 10000, 1000);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(secondCalls, 1);
}

} // namespace
