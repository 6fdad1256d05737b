/*
 * Puts each table test between a simulated flight controller behind a pseudo-terminal and a real
 * table manager, with an enciphered name map and template in a temporary folder. SetUp opens the
 * link that MakeManager hands to the manager, and WriteFixtures has to supply the files before a
 * read needs them. ReadAll and Ask start an asynchronous operation and wait for its callback, by
 * the event loop in real time or through Pump under the manual clock. Pump alternates SettleLink
 * with moves of the clock, so a time-out expires only after the traffic already under way has been
 * handled.
 */
#include "TableFixture.h"

#include "ZAVAes.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVKeyStore.h"
#include "ZAVParamNameMap.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

namespace tabletest {

namespace {

// The barriers' question (ZAVSimFixture::AnswerBarrier): a command set no device speaks,
// answered by a rule of the simulator.
constexpr int kBarrierSet = 0xEE;
constexpr int kBarrierId = 0xEE;
// The first move of the clock after the device was last heard; while it stays quiet the moves
// double up to the longest, shorter than every time-out of the table commands.
constexpr int64_t kStepMs = 5;
// From 5 the moves go 10, 20, 40, 80 and then stay at 80.
constexpr int64_t kLongestStepMs = 80;

// Indexed by parameter number modulo 10, so parameter 12 is p0012_uint32_t. The order has to match
// the list in ParamName of the manager tests, which builds the same names.
const char *const kTypes[] = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
                              "int16_t", "int32_t", "int64_t", "float", "double"};

// key is the name of an entry in the key store, not the key itself. A failed assertion leaves only
// this helper; the caller goes on.
void WriteEnciphered(const QString &path, const QByteArray &plain, const char *key)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AesContextEncryptWithTextKey(plain, QString::fromUtf8(ZAVKeyStore::Key(key))));
}

} // namespace

// Hashes the map key, "k_" included, with the salt and prefix of the key store, so a test can work
// out the name under which the manager publishes an entry.
QString Hash(const QString &name)
{
    return ZAVParamNameMap::HashOf("k_" + name, ZAVKeyStore::Key("param_map_salt"),
                                   QString::fromUtf8(ZAVKeyStore::Key("param_map_prefix")));
}

QStringList MappedNames()
{
    return {"height_limit", "alias_zero", "attitude", "count", "roll", "pitch", "flags", "ready",
            "warm", "mode", "tail", "f", "calibrate", "cmd2", "imu_acc_x_00", "imu0_status"};
}

void TableTest::SetUp()
{
    // The clock is installed before the link is made, so the link never starts on the real one.
    if (manualClock) {
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
    }
    ASSERT_TRUE(dir.isValid());
    ZAVKeyStore::SetOverride("param_table_folder", dir.path().toUtf8());
    ASSERT_TRUE(sim.Start({"--handlers", "fctables", "--handlers", "general"})) << sim.StdErr().constData();
    // The barrier question needs this rule to be answered; SettleLink relies on it to know that
    // earlier traffic is through.
    ASSERT_FALSE(sim.Command({{"cmd", "rule"},
                              {"match", QJsonObject{{"cmd_set", kBarrierSet}, {"cmd_id", kBarrierId}}},
                              {"reply", QJsonObject{{"payload", "00"}}}})
                     .isEmpty());
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
}

void TableTest::TearDown()
{
    // The manager goes while its link is still open, and the manual clock is taken away last.
    mgr.reset();
    // TearDown also runs after a SetUp that failed early, when there is no link yet.
    if (io)
        io->Close();
    io.reset();
    sim.Stop();
    ZAVKeyStore::SetOverride("param_table_folder", QByteArray());
    ZAVClock::Install(nullptr);
}

// Without fields the bare command goes out, which the tests use to read the state and its
// counters.
QJsonObject TableTest::Model(const QJsonObject &fields)
{
    QJsonObject cmd = fields;
    cmd.insert("cmd", "fctables");
    return sim.Command(cmd).value("model").toObject();
}

void TableTest::WriteFixtures(int params, const QStringList &templateLines, const QStringList &restricted)
{
    QJsonObject map;
    QStringList names = MappedNames();
    for (int i = 0; i < params; ++i)
        names << QStringLiteral("p%1_%2").arg(i, 4, 10, QChar('0')).arg(kTypes[i % 10]);
    // A restricted name keeps its entry and differs only in its level.
    for (const QString &n : names)
        map.insert("k_" + n, QJsonObject{{"old_alias", n}, {"limit_level", restricted.contains(n) ? 1 : 0}});
    WriteEnciphered(dir.filePath("map.json"), QJsonDocument(map).toJson(), "param_map_key");
    WriteEnciphered(dir.filePath("Template.cfg"), templateLines.join('\n').toUtf8() + "\n", "table_template_key");
}

void TableTest::MakeManager(bool withPush, uint32_t unlock)
{
    tagDEVICE_ATTRIBUTE attr;
    attr.sender = MODULE_ID(10, 1);
    attr.cmd_io = io;
    mgr = std::make_unique<ZAVDynamicTableMgr>(attr);
    mgr->SetNeedUnlock(unlock);
    mgr->CreateTable(ZAVDynamicTableMgr::kParamTable);
    if (withPush)
        mgr->CreateTable(ZAVDynamicTableMgr::kPushTable);
    mgr->CreateTable(ZAVDynamicTableMgr::kCmdTable);
    // The connection ends with the manager, so the captured fixture must outlive it; TearDown sees
    // to that.
    QObject::connect(mgr.get(), &ZAVDynamicTableMgr::PushData, [this](const QJsonObject &e) { events << e; });
}

bool TableTest::ReadAll(int timeoutMs)
{
    // The counter is shared with the callback because a late completion may still run after this
    // function has given up and returned.
    auto done = std::make_shared<int>(0);
    mgr->ReadTables([done]() { ++*done; });
    // Under the manual clock timeoutMs does not count; the limit is 60000 ms of simulated time.
    const bool ended = manualClock ? Pump([done] { return *done > 0; }, 60000)
                                   : zavtest::WaitFor([done] { return *done > 0; }, timeoutMs);
    // One more turn of the loop gives a second, wrong completion the chance to show before the
    // count is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(ended);
    EXPECT_EQ(*done, 1);
    return mgr->IsReady();
}

QJsonObject TableTest::Ask(void (ZAVDynamicTableMgr::*op)(const QJsonObject &, ZAVDynamicTableMgr::Reply),
                           const QJsonObject &request, int timeoutMs)
{
    auto replies = std::make_shared<QList<QJsonObject>>();
    (mgr.get()->*op)(request, [replies](const QJsonObject &r) { replies->append(r); });
    const auto got = [replies] { return !replies->isEmpty(); };
    if (manualClock)
        Pump(got, 60000);
    else
        zavtest::WaitFor(got, timeoutMs);
    QCoreApplication::processEvents();
    EXPECT_EQ(replies->size(), 1);
    // Without an answer this is an empty object, after the size check above has already failed the
    // test.
    return replies->value(0);
}

QList<QJsonObject> TableTest::Events(const QString &name) const
{
    QList<QJsonObject> out;
    for (const QJsonObject &e : events)
        if (e.value("EVENT").toString() == name)
            out << e;
    return out;
}

bool TableTest::Pump(const std::function<bool()> &pred, int64_t maxMs)
{
    int64_t step = kStepMs;
    int heard = -1;
    // The condition is tested once more after the last move, and the total may pass maxMs by up to
    // one step.
    for (int64_t moved = 0;; moved += step) {
        SettleLink();
        if (pred())
            return true;
        if (moved >= maxMs)
            return false;
        const int frames = DeviceFrames().size();
        // With heard at -1 the first move is 5 ms. Any new frame at the device sets the step back
        // to 5, so a retry is followed closely while long silences pass quickly.
        step = frames == heard ? std::min(2 * step, kLongestStepMs) : kStepMs;
        heard = frames;
        clock->AdvanceMs(step);
        // Moving the manual clock fires no timer, so the engine's check for expired requests is
        // called by hand.
        io->OnCheckTimerOut();
    }
}

void TableTest::SettleLink()
{
    // Each round waits for the answers that the answers of the round before wrote requests for;
    // a round that brings the device nothing but the barriers' own frames ends it.
    const auto questions = [this] {
        int n = 0;
        for (const QJsonObject &f : sim.Received())
            n += f.value("cmd_set").toInt() == kBarrierSet && f.value("cmd_id").toInt() == kBarrierId;
        return n;
    };
    // The limit keeps a device whose answers go on provoking requests from holding the test
    // forever.
    for (int round = 0; round < 100; ++round) {
        const int before = DeviceFrames().size();
        const int asked = questions();
        if (!io || !io->IsOpen() || sim.HungUp() || !AnswerBarrier())
            break;
        // The simulator reports what it received in order: once the question is among the
        // received frames, so is every frame written before it.
        if (!zavtest::WaitFor([&] { return questions() > asked; }) || DeviceFrames().size() == before)
            break;
    }
    QCoreApplication::processEvents();
}

} // namespace tabletest
