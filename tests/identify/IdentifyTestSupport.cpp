/*
 * Puts a simulated device behind the real request engine and prepares the record that an
 * identifier fills in. Product names are overridden by a global test environment before the first
 * test; each test's set-up then installs the manual clock, starts the simulator, opens the
 * transport on its terminal and stores that transport in the attribute record. Start hands the
 * record and the timing to an identifier, and the outcome it returns is shared with the callback,
 * so a test can wait for the first report and go on counting later ones. Signed configurations and
 * the log search stand apart from the fixture and need no device.
 */
#include "IdentifyTestSupport.h"

#include "LogRecords.h"
#include "SerialIo.h"
#include "UpgradeTestKeys.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"
#include "ZAVLifeToken.h"
#include "ZAVV1CmdPacker.h"

#include <QJsonDocument>

#include <algorithm>

namespace idtest {

const char *const kAircraft = "tiu";
const char *const kGlasses = "tyf";
const char *const kController = "tjk";

namespace {

// Before any test runs, so that the registry is built with these names.
class ProductNames : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_iu163"), kAircraft);
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_yf100"), kGlasses);
        ZAVKeyStore::SetOverride(QStringLiteral("product_name_jk142"), kController);
    }
};
// Registered while the program's globals are initialised; googletest takes ownership and runs its
// SetUp before the first test. The variable exists only to make that call happen.
const ::testing::Environment *const g_names = ::testing::AddGlobalTestEnvironment(new ProductNames);

} // namespace

tagIDENTIFY_TIMING ShortTiming()
{
    // Fields not set below, such as rcSetupAttempts, stay as the type initialises them. A test
    // that needs another value changes its copy before Start.
    tagIDENTIFY_TIMING t;
    t.upgradeDelayMs = 300;
    t.shotNameTimeoutMs = 300;
    t.shotNameTries = 3;
    t.fcBoardTimeoutMs = 300;
    t.fcBoardTries = 3;
    t.diskModeTimeoutMs = 300;
    t.diskModeTries = 2;
    t.packageVersionTimeoutMs = 300;
    t.packageVersionTries = 3;
    t.packCfgTimeoutMs = 400;
    t.packCfgTries = 2;
    t.statusTimeoutMs = 300;
    t.statusTries = 2;
    t.rcSetupTimeoutMs = 300;
    t.rcSetupTries = 2;
    t.rcSetupRetryMs = 50;
    return t;
}

QByteArray SignedPackCfg(const QString &version, int minSize, bool rogue)
{
    const upgradetest::KeyFiles &keys = upgradetest::Keys();
    const auto configWith = [&version](int count) {
        QJsonArray modules;
        for (int n = 0; n < count; ++n)
            modules.append(QJsonObject{{"attrs", QJsonObject{{"id", "0306"}, {"version", "01.02.03.04"},
                                                             {"size", "1024"}, {"md5", QString(32, QLatin1Char('a'))}}},
                                       {"text", QStringLiteral("module_%1.bin").arg(n)}});
        const QJsonObject spec{{"release", QJsonObject{{"version", version}, {"from", "2026/01/15"}}},
                               {"modules", modules}};
        return upgradetest::MakeConfig(QJsonDocument(spec).toJson(QJsonDocument::Compact));
    };
    // The fewest modules that reach minSize. Each configuration costs a run of the writer, so the
    // count is guessed from the size of eight modules and then checked from both sides.
    QByteArray config = configWith(0);
    // With the default minSize of 0 this block is skipped and the configuration has no modules.
    if (config.size() < minSize) {
        const int base = config.size();
        // At least 1, since the next line divides by it. With 1000 bytes for no modules and 3400
        // for eight, a module takes 300; a minSize of 2000 then gives (1000 + 299) / 300 = 4
        // modules.
        const int perModule = std::max(1, int(configWith(8).size() - base) / 8);
        int count = std::min(200, (minSize - base + perModule - 1) / perModule);
        config = configWith(count);
        // The guess can fall short, because the size need not grow evenly. The limit of 200
        // modules goes before minSize, so a very large minSize may not be reached.
        while (config.size() < minSize && count < 200)
            config = configWith(++count);
        // The guess can also be too high: modules are dropped while the configuration with one
        // fewer still reaches minSize.
        while (count > 0) {
            const QByteArray fewer = configWith(count - 1);
            if (fewer.size() < minSize)
                break;
            config = fewer;
            --count;
        }
    }
    upgradetest::ImageSpec image;
    // Only the signing key differs for a rogue image; the configuration inside is built the same
    // way.
    image.key = rogue ? keys.rogue : keys.set1Prak;
    image.chunks = {config};
    return upgradetest::MakeImage(image);
}

bool LoggedSoFar(const QByteArray &text)
{
    // A marker line of our own shows when the writer has stored everything logged before it.
    static int n = 0;
    // The number makes each marker new, so a marker stored by an earlier call cannot end the wait
    // too soon.
    const QByteArray marker = "identify test marker " + QByteArray::number(++n);
    ZAVLogger(ZAVLogger::SECTION("IdentifyTest"), QStringLiteral("main"), "IdentifyTest::LoggedSoFar", __LINE__, 2).Dump()
        << marker.constData();
    // False here means that the marker never showed up, which the caller cannot tell from a text
    // that was not logged.
    if (!HasLogLine(marker))
        return false;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        if (line.contains(text))
            return true;
    return false;
}

void SimDevice::SetUp()
{
    ZAVLogger::CreateDebugger();
    // Before the engine exists: its writer measures on the clock from the start.
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    // A simulated terminal needs no settling time after it is opened.
    Communication::SerialIo::SetOpenDelayMs(0);
    ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "fc", "--handlers", "rc", "--handlers", "identify"}))
        << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    if (!io->Open(sim.PtyPath(), 115200)) {
        // The transport logs why (its error number): show it with the failure.
        LoggedSoFar("Open ");
        QByteArray why;
        for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
            if (line.contains("ZAVSerial"))
                why += line + '\n';
        // FAIL leaves SetUp at once, so attribute is not created on this path.
        FAIL() << "cannot open " << sim.PtyPath().toStdString() << "\n" << why.constData();
    }
    attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attribute->sender = MODULE_ID(10, 0);
    attribute->Reset();
    attribute->file_name = sim.PtyPath();
    attribute->finder_kind = QStringLiteral("second");
    attribute->cmd_io = io;
}

void SimDevice::TearDown()
{
    // googletest runs TearDown even after a fatal failure in SetUp, which may have stopped before
    // io was made.
    if (io)
        io->Close();
    // The simulator goes after the transport that has its terminal open, and the manual clock is
    // taken out last.
    sim.Stop();
    ZAVClock::Install(nullptr);
}

QJsonObject SimDevice::General(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("general", module, std::move(facts));
}

QJsonObject SimDevice::Fc(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("fc", module, std::move(facts));
}

QJsonObject SimDevice::Rc(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("rc", module, std::move(facts));
}

QJsonObject SimDevice::Dm368(const QJsonArray &module, QJsonObject facts)
{
    return ModuleFacts("dm368", module, std::move(facts));
}

void SimDevice::Vanish(const QJsonObject &match)
{
    sim.Command(QJsonObject{{"cmd", "rule"}, {"match", match}, {"fault", "vanish"}});
}

std::shared_ptr<Outcome> SimDevice::Start(ZAVIdentifier &identifier)
{
    // The callback holds its own share of the outcome, so a late report still has somewhere to
    // write after the test has dropped its pointer.
    auto outcome = std::make_shared<Outcome>();
    // The timing is handed over here, before the first question, so changing the member after
    // Start does not reach this identifier.
    identifier.SetTiming(timing);
    identifier.Identify(attribute, [outcome](bool ok) {
        ++outcome->reports;
        outcome->success = ok;
    });
    return outcome;
}

bool SimDevice::WaitReport(const std::shared_ptr<Outcome> &outcome, int maxClockMs)
{
    // Returns at the first report and says nothing about success or a second one; the outcome
    // keeps counting for the test to check.
    return WaitUntil([&outcome] { return outcome->reports > 0; }, maxClockMs);
}

} // namespace idtest
