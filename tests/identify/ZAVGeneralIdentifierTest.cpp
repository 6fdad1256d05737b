// The general identifier against a simulated remote controller over a pseudo-terminal: loader
// mode, versions, board, set-up state, upgrade role and upgrade bin.
#include "IProductConfig.h"
#include "IdentifyTestSupport.h"
#include "ZAVGeneralIdentifier.h"
#include "ZAVTestUtil.h"

// googletest finds this by argument-dependent lookup, so it has to stand in the global namespace
// like QString itself. With it a failed comparison shows readable text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace idtest;

namespace {

class GeneralIdentifier : public SimDevice
{
protected:
    void SetUp() override
    {
        // Comes first, because it creates the attribute and starts the simulator that the next
        // lines use.
        SimDevice::SetUp();
        attribute->finder_kind = QStringLiteral("general");
        // The module the settings name for general devices.
        General(At(13, 0), {{"hardware_id", "tjk rc 2"}, {"app", 0x01020304}, {"loader", 0x01000000},
                            {"attribute", "ZAV ctl-board v2 ZBXX-CODE7-TAIL"}});
    }
    std::shared_ptr<Outcome> Run()
    {
        // Kept in the member so that the identifier lives until its report. A further Run in the
        // same test replaces it with a new one, but the attribute record stays the same.
        identifier = std::make_shared<ZAVGeneralIdentifier>();
        const auto outcome = Start(*identifier);
        // EXPECT and not ASSERT, because ASSERT cannot leave a function that returns a value.
        EXPECT_TRUE(WaitReport(outcome)) << "no report";
        // A second report would show up by now.
        RunOut();
        EXPECT_EQ(outcome->reports, 1);
        return outcome;
    }

    std::shared_ptr<ZAVGeneralIdentifier> identifier;
};

TEST_F(GeneralIdentifier, ControllerIsAskedInTurnAndItsRecordFilled)
{
    Rc(At(2, 4), {{"role", 6}});
    Rc(At(14, 4), {{"upgrade_bin", -2}});

    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    const tagDEVICE_ATTRIBUTE &a = *attribute;
    EXPECT_EQ(a.is_loader, 0);
    EXPECT_EQ(a.hardware_id, "tjk rc 2");
    EXPECT_EQ(a.device_name, "tjk");
    // The application version 0x01020304 is written in three parts, the last from the low 16 bits:
    // 0x0304 is 772, padded to four digits. The loader version below keeps four parts, 0x01000000
    // giving 01.00.00.00.
    EXPECT_EQ(a.version.text, "01.02.0772");
    EXPECT_EQ(a.fc_version.text, "01.00.00.00");
    EXPECT_EQ(a.module, MODULE_ID(13, 0));
    EXPECT_EQ(a.has_image_name, 1);
    // From the fourth word of the board text, ZBXX-CODE7-TAIL: without five characters at each
    // end, CODE7 is left.
    EXPECT_EQ(a.image_name, "CODE7");
    EXPECT_EQ(a.upgrade_role, "role6");
    // The simulated module answers -2, which is 0xFFFE as an unsigned 16-bit number.
    EXPECT_EQ(a.product_bin_code, 0xFFFE);
    // The product's configuration, and the product type named by its device kind.
    ASSERT_TRUE(a.product_config);
    EXPECT_EQ(a.product_config->GetProductIdentity().ProductName, "tjk");
    EXPECT_EQ(a.product_type, "Rc");

    const QList<QJsonObject> rx = DeviceFrames();
    // Loader mode, version and board go to the controller itself, then role and upgrade bin to two
    // other modules. There is no question of set 0x08, because this board text says ctl-board; the
    // tests with rcs-board get one. The sizes must be equal, so a question sent twice fails as
    // well.
    const QList<std::tuple<QJsonArray, int, int>> expected = {
        {At(13, 0), 0x00, 0x0C}, {At(13, 0), 0x00, 0x01}, {At(13, 0), 0x00, 0xFF},
        {At(2, 4), 0x06, 0x80},  {At(14, 4), 0x06, 0x79},
    };
    ASSERT_EQ(rx.size(), expected.size());
    for (int i = 0; i < rx.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rx[i].value("sender").toArray(), At(10, 0));
        EXPECT_EQ(rx[i].value("receiver").toArray(), std::get<0>(expected[i]));
        EXPECT_EQ(rx[i].value("cmd_set").toInt(), std::get<1>(expected[i]));
        EXPECT_EQ(rx[i].value("cmd_id").toInt(), std::get<2>(expected[i]));
    }
    EXPECT_EQ(rx[3].value("payload").toString(), "000000");
}

TEST_F(GeneralIdentifier, DeviceInItsLoaderIsIdentifiedFromTheRecordItStillSends)
{
    // Only the facts named here change. The hardware name and the loader version from SetUp
    // remain, which is why the name and fc_version are still found.
    General(At(13, 0), {{"loader_mode", true}, {"app", 0}});
    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(attribute->is_loader, 1);
    EXPECT_EQ(attribute->device_name, "tjk");
    // An application version of 0 is accepted and written out in the usual form; it does not fail
    // the identification.
    EXPECT_EQ(attribute->version.text, "00.00.0000");
    EXPECT_EQ(attribute->fc_version.text, "01.00.00.00");
}

TEST_F(GeneralIdentifier, BestEffortQuestionsMayFail)
{
    // Without an answer about loader mode the device counts as not in its loader.
    Silence({{"cmd_id", 0x0C}});
    Answer({{"cmd_id", 0xFF}}, "");
    // Matches both questions of set 6, the role and the upgrade bin, so one rule fails the two of
    // them. Of all the questions only the version is still answered properly.
    Answer({{"cmd_set", 6}}, "05");
    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    EXPECT_EQ(attribute->is_loader, 0);
    EXPECT_EQ(attribute->has_image_name, 0);
    EXPECT_EQ(attribute->upgrade_role, "");
    EXPECT_EQ(attribute->product_bin_code, 0);
    EXPECT_TRUE(HasLogLine("GetUpgradeRole failed, Error Code: 5"));
}

TEST_F(GeneralIdentifier, DeviceThatDoesNotTellItsVersionIsNotIdentified)
{
    struct Row
    {
        const char *name;
        std::function<void(GeneralIdentifier &)> arrange;
        QByteArray logLine;
    };
    const Row rows[] = {
        {"silent", [](GeneralIdentifier &t) { t.Silence({{"cmd_set", 0}}); }, "GetDeviceVersion time out!)"},
        {"error", [](GeneralIdentifier &t) { t.Answer({{"cmd_id", 1}}, "05"); }, " GetDeviceVersion Error! ErrorId : 5"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Drops the rule of the row before, or the silent set would hide the error answer of the
        // second row.
        sim.Command({{"cmd", "clear"}});
        row.arrange(*this);
        EXPECT_FALSE(Run()->success);
        EXPECT_TRUE(HasLogLine(row.logLine));
        // The role and upgrade bin belong to set 6: none of their frames may be sent once the
        // version has failed.
        for (const QJsonObject &frame : DeviceFrames())
            EXPECT_EQ(frame.value("cmd_set").toInt(), 0);
    }
}

TEST_F(GeneralIdentifier, ControllerThatFinishesSettingUpOnTheThirdQuestion)
{
    // The word rcs-board makes the identifier ask for the set-up state before it goes on.
    General(At(13, 0), {{"attribute", "ZAV rcs-board v1 ZBXX-CODE7-TAIL"}});
    // Two answers say "not set up" and the third says that it is done, hence three questions
    // below.
    Dm368(At(13, 0), {{"setup_after", 2}});
    const auto outcome = Run();
    EXPECT_TRUE(outcome->success);
    const QList<QJsonObject> asked = Requests(8, 2);
    ASSERT_EQ(asked.size(), 3);
    for (const QJsonObject &frame : asked) {
        EXPECT_EQ(frame.value("payload").toString(), "77");
        EXPECT_EQ(frame.value("sender").toArray(), At(10, 0));
        EXPECT_EQ(frame.value("receiver").toArray(), At(13, 0));
    }
    // Then the rest of the questions.
    EXPECT_EQ(attribute->upgrade_role, "role3");
}

TEST_F(GeneralIdentifier, ControllerThatNeverFinishesSettingUpIsNotIdentified)
{
    // Has to be set before Run, which passes the timing on. The four attempts are numbered 0 to 3.
    timing.rcSetupAttempts = 4;
    General(At(13, 0), {{"attribute", "ZAV rcs-board v1 ZBXX-CODE7-TAIL"}});
    // With -1 the simulated controller never reports that it is set up.
    Dm368(At(13, 0), {{"setup_after", -1}});
    // One of the questions goes unanswered, one gets an error: both are asked again.
    sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 8}}}, {"times", 3}, {"reply", QJsonValue::Null}});
    // Used once, after the rule above has swallowed its three frames; from then on the simulated
    // controller answers for itself. So attempt 0 is silent, attempt 1 gets the error, and
    // attempts 2 and 3 hear "not set up".
    Answer({{"cmd_set", 8}}, "04", 1);
    EXPECT_FALSE(Run()->success);
    // Attempt 0 sent three times (tries 2), then one error and two "not set up".
    EXPECT_EQ(Requests(8, 2).size(), 3 + 3);
    EXPECT_TRUE(HasLogLine("didn't set up in 1 minus"));
    // Giving up ends the identification, so the role and upgrade bin are not asked for.
    EXPECT_TRUE(Requests(6).isEmpty());
}

TEST_F(GeneralIdentifier, ReleasedIdentifierDropsItsPendingSetUpRetry)
{
    // The retry waits on the manual clock, so it cannot come due before the test moves time on,
    // after the release.
    timing.rcSetupRetryMs = 400;
    General(At(13, 0), {{"attribute", "ZAV rcs-board v1 ZBXX-CODE7-TAIL"}});
    Dm368(At(13, 0), {{"setup_after", -1}});
    identifier = std::make_shared<ZAVGeneralIdentifier>();
    const auto outcome = Start(*identifier);
    ASSERT_GE(sim.WaitForFrame([](const QJsonObject &f) { return f.value("cmd_set").toInt() == 8; }), 0);
    // The controller's "not set up" has been handled: the next question waits for the retry.
    ASSERT_TRUE(AnswerBarrier());
    // Destroys the identifier while its retry is pending.
    identifier.reset();
    // Moves the clock past the retry; the barrier then lets any frame sent by it reach the
    // simulator's record before the count.
    RunOut();
    Barrier();
    EXPECT_EQ(Requests(8, 2).size(), 1);
    // A released identifier reports nothing at all, not even a failure.
    EXPECT_EQ(outcome->reports, 0);
}

TEST(GeneralIdentifierBoard, FourthWordNamesTheBoardModel)
{
    // Anchored, so the whole word must match and not just a part of it; small letters are not in
    // the class.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern("ZB[A-Z0-9-]+"));
    struct Row
    {
        const char *board;
        int flag;
        QString code;
    };
    const Row rows[] = {
        {"ZAV ctl-board v2 ZBXX-CODE7-TAIL", 1, "CODE7"},
        {"ZAV  ctl-board   v2 ZBXX-CODE7-TAIL", 1, "CODE7"}, // runs of blanks split once
        {"ZAV ctl-board ZBXX-CODE7-TAIL", 0, ""},          // three words
        {"ZAV ctl-board v2 ZBXX-CODE7-TAIL x", 0, ""},     // five words
        {"ZAV ctl-board v2 zbxx-code7-tail", 0, ""},       // no match
        {"ZAV ctl-board v2 ZB12345678", 1, ""},            // ten characters: nothing left
        {"ZAV ctl-board v2 ZB123", 1, ""},
        {"", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.board);
        tagDEVICE_ATTRIBUTE a;
        // Filled with old values first, so that the rows without a model show that both fields are
        // cleared and not merely left alone.
        a.has_image_name = 1;
        a.image_name = "old";
        EXPECT_EQ(ZAVGeneralIdentifier::ApplyBoardText(a, row.board, pattern), row.flag == 1);
        EXPECT_EQ(a.has_image_name, row.flag);
        EXPECT_EQ(a.image_name, row.code);
    }
    // Without a pattern no board names a model.
    tagDEVICE_ATTRIBUTE a;
    // A default-made expression has an empty pattern, which by itself would match any text, so the
    // result shows that it is taken as no pattern at all.
    EXPECT_FALSE(ZAVGeneralIdentifier::ApplyBoardText(a, "ZAV ctl-board v2 ZBXX-CODE7-TAIL", QRegularExpression()));
}

TEST(GeneralIdentifierNames, RolesAndDeviceKinds)
{
    const QStringList names{"first", "", "third"};
    EXPECT_EQ(ZAVGeneralIdentifier::RoleName(0, names), "first");
    // An empty name and a number past the end of the list both fall back to the number as text.
    EXPECT_EQ(ZAVGeneralIdentifier::RoleName(1, names), "1");
    EXPECT_EQ(ZAVGeneralIdentifier::RoleName(7, names), "7");
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(0), "Uav");
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(5), "Center_board");
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(23), "Vtg");
    // 23 is the highest number with a name here; the next one, 255 and -1 all give the same
    // fallback.
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(24), "Unknown");
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(255), "Unknown");
    EXPECT_EQ(ZAVGeneralIdentifier::DeviceKindName(-1), "Unknown");
    // The attribute text ends at its first NUL.
    const std::vector<char> reply{'a', ' ', 'b', '\0', 'c'};
    EXPECT_EQ(ZAVGeneralIdentifier::BoardText(reply), "a b");
}

} // namespace
