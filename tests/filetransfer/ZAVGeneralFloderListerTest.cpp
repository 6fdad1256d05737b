// Folder listings against the simulator's file sender on a pseudo-terminal: the file-list
// request, the download of the listing file the device names, and its JSON.
#include "LinkDriver.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVGeneralFloderLister.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Runs a folder lister end to end against a simulated device, with time moved by hand. Sender
// tells the simulator which listing file to name and serve, LsModule starts a listing, and Drive
// pumps the link and clock until enough LsFinish signals have arrived. The tests then check the
// signal's success flag and text, the entries from GetLsResult and the requests the simulator
// logged. The spy's count is shared state: it grows through a test unless cleared, and Drive waits
// on that running total.
class ListerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The lister's folders live under the per-user data location: point it at the test's.
        qputenv("XDG_DATA_HOME", dir.path().toUtf8());
        // Installed before the port and the lister are built, so both exist only under the clock
        // that Drive advances.
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(QStringList{QStringLiteral("--handlers"), QStringLiteral("general"),
                                          QStringLiteral("--handlers"), QStringLiteral("ftsender")}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        lister = std::make_unique<ZAVGeneralFloderLister>(MODULE_ID(10, 0), io);
        // Has to be attached before a listing starts, because a refused start emits LsFinish
        // before the call returns.
        spy = std::make_unique<QSignalSpy>(lister.get(), &ZAVGeneralFloderLister::LsFinish);
        module.type = ZAVCommonLogModule::kFolder;
        module.path = QStringLiteral("/blackbox");
        module.module = QStringLiteral("recorder");
        // Type and index must match the [29, 3] that Sender and Requests give the simulator, or
        // the listing would go to a module with no sender set up.
        module.host_type = 29;
        module.host_index = 3;
    }
    void TearDown() override
    {
        // Teardown runs from the user to the used: the spy before the lister it watches, and the
        // lister before the port closes under it.
        spy.reset();
        lister.reset();
        io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    // Keys in extra add a case's special answers, but the four set here are inserted last and
    // replace equal ones. A failed assertion only leaves this helper; the test itself goes on.
    void Sender(const QString &listPath, const QByteArray &listing, QJsonObject extra = {})
    {
        extra.insert(QStringLiteral("cmd"), QStringLiteral("ftsender"));
        extra.insert(QStringLiteral("module"), QJsonArray{29, 3});
        extra.insert(QStringLiteral("list_path"), listPath);
        // The content travels as hex so that arbitrary bytes fit in a JSON string: "{}" is sent as
        // "7b7d".
        extra.insert(QStringLiteral("files"), QJsonObject{{listPath, QString::fromLatin1(listing.toHex())}});
        ASSERT_FALSE(sim.Command(extra).isEmpty());
    }
    QJsonArray Requests()
    {
        // A reply without the key gives an empty array, so a failed query looks like zero
        // requests.
        return sim
            .Command({{QStringLiteral("cmd"), QStringLiteral("ftsender_state")}, {QStringLiteral("module"), QJsonArray{29, 3}}})
            .value(QStringLiteral("requests"))
            .toArray();
    }
    // Until the n-th LsFinish: the clock moves only once the link has settled and no frame
    // flowed since it last did.
    bool Drive(int n = 1)
    {
        // n is the total since the spy was made or last cleared, not the number of further
        // signals: with two already recorded, waiting for the next one takes Drive(3).
        return fttest::DriveLink(settler, sim, *io, *clock, [&] { return spy->count() >= n; },
                                 [&] { return qint64(sim.ReceivedCount()); }, 40000);
    }

    // Declared first and so destroyed last, which keeps the directory in place while the other
    // members are torn down.
    QTemporaryDir dir;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    std::unique_ptr<ZAVGeneralFloderLister> lister;
    std::unique_ptr<QSignalSpy> spy;
    ZAVCommonLogModule module;
};

// Five array elements go in and two entries come out: the good file and the folder. A numeric
// size, a missing name or a bare 7 drops that element without failing the listing.
TEST_F(ListerTest, ListingBecomesEntriesWithTheModulesFields)
{
    const QJsonObject good{{"path", "/blackbox/a.log"}, {"name", "a.log"}, {"type", 1}, {"time", "2026-01-02"},
                           {"size", "1024"}, {"other", true}};
    QJsonObject sizeAsNumber = good;
    sizeAsNumber.insert(QStringLiteral("size"), 1024);
    QJsonObject noName = good;
    noName.remove(QStringLiteral("name"));
    QJsonObject folder = good;
    folder.insert(QStringLiteral("type"), 2);
    folder.insert(QStringLiteral("path"), QStringLiteral("/blackbox/sub"));
    // Text that is not a number keeps the entry, with size 0, unlike a size of the wrong JSON
    // type.
    folder.insert(QStringLiteral("size"), QStringLiteral("many"));
    const QJsonObject doc{{"target_path_list", QJsonArray{good, sizeAsNumber, noName, folder, 7}}};
    Sender(QStringLiteral("/tmp/ls.json"), QJsonDocument(doc).toJson());
    ASSERT_TRUE(lister->LsModule(module, 0));
    ASSERT_TRUE(Drive());
    EXPECT_EQ(spy->at(0).at(0).toBool(), true);
    EXPECT_EQ(spy->at(0).at(1).toString(), QString());
    const auto result = lister->GetLsResult();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 2);
    EXPECT_EQ(result->at(0).type, 1);
    EXPECT_EQ(result->at(0).path, QStringLiteral("/blackbox/a.log"));
    EXPECT_EQ(result->at(0).mtime_s, QStringLiteral("2026-01-02"));
    EXPECT_EQ(result->at(0).size, 1024);
    EXPECT_EQ(result->at(0).module, QStringLiteral("recorder"));
    EXPECT_EQ(result->at(0).host_type, 29);
    EXPECT_EQ(result->at(1).type, 2);
    EXPECT_EQ(result->at(1).size, 0);
    // The result is handed over once; a second call has nothing to return.
    EXPECT_FALSE(lister->GetLsResult());
    // The file-list request names the folder, then the listing file is fetched.
    ASSERT_EQ(Requests().size(), 2);
    // After the two leading bytes comes the bare path, 2f626c61636b626f78, with nothing behind it.
    EXPECT_EQ(Requests().at(0).toString(), QStringLiteral("0609") + QString::fromLatin1(QByteArray("/blackbox").toHex()));
    EXPECT_FALSE(QDir(ZAVGeneralFloderLister::OwnFolder()).exists());
}

TEST_F(ListerTest, ListerOfADeviceRecordListsAV3Module)
{
    // The product whose window follows its link, here not on USB 3.0.
    tagDEVICE_ATTRIBUTE attribute;
    attribute.device_name = QStringLiteral("test-air-kilo");
    attribute.is_usb3 = 0;
    attribute.cmd_io = io;
    // The spy must go before its lister is replaced, and a new one is needed because a spy stays
    // tied to the object it was built on.
    spy.reset();
    lister = std::make_unique<ZAVGeneralFloderLister>(attribute);
    spy = std::make_unique<QSignalSpy>(lister.get(), &ZAVGeneralFloderLister::LsFinish);
    const QJsonObject entry{{"path", "/blackbox/b.log"}, {"name", "b.log"}, {"type", 1}, {"time", "t"}, {"size", "9"}};
    Sender(QStringLiteral("/tmp/ls.json"),
           QJsonDocument(QJsonObject{{"target_path_list", QJsonArray{entry}}}).toJson());
    // The 9 is the flag expected back as the second number of the simulator's "seen" pair.
    ASSERT_TRUE(lister->LsModule(module, 9));
    ASSERT_TRUE(Drive());
    EXPECT_TRUE(spy->at(0).at(0).toBool());
    const auto result = lister->GetLsResult();
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1);
    EXPECT_EQ(result->at(0).path, QStringLiteral("/blackbox/b.log"));
    const QJsonObject state =
        sim.Command({{QStringLiteral("cmd"), QStringLiteral("ftsender_state")}, {QStringLiteral("module"), QJsonArray{29, 3}}});
    // The file-list request, the download and its answers all went as V3 frames with the flag.
    EXPECT_EQ(state.value(QStringLiteral("seen")).toArray(), (QJsonArray{QJsonValue(QJsonArray{3, 9})}));
    EXPECT_EQ(state.value(QStringLiteral("windows")).toArray(), QJsonArray{2800});
}

// One lister serves all the cases in turn, so each also shows that it can start again after the
// previous outcome.
TEST_F(ListerTest, EmptyBrokenAndRefusedListings)
{
    struct Case
    {
        const char *what;
        QString listPath;
        QByteArray listing;
        QJsonObject extra;
        bool ok;
        // Checks only whether the signal's text is non-empty; the path itself is not compared.
        bool textIsPath;
        // 1 when the answer to the file-list request ends the listing, 2 when the download is
        // requested as well.
        int requests;
    } cases[] = {
        {"empty folder answered 0xDF", "/tmp/ls.json", "{}", {{"list_code", 0xDF}}, true, false, 1},
        {"listing refused", "/tmp/ls.json", "{}", {{"list_code", 0x07}}, false, false, 1},
        {"listing named .empty", "/tmp/x.empty", "", {}, true, true, 2},
        // No file was announced, so no local path is known.
        {"listing file missing on the device", "/tmp/ls.json", "{}", {{"send_code", 0xE3}}, true, false, 2},
        {"list given as an object", "/tmp/ls.json", R"({"target_path_list": {}})", {}, false, false, 2},
        {"empty list", "/tmp/ls.json", R"({"target_path_list": []})", {}, true, false, 2},
        {"broken JSON", "/tmp/ls.json", R"({"target_path_list": [)", {}, true, false, 2},
        {"download fails", "/tmp/ls.json", "{}", {{"notice_after", QJsonArray{0, 1}}}, false, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, Drive would return at once on the previous case's signal.
        spy->clear();
        Sender(c.listPath, c.listing, c.extra);
        ASSERT_TRUE(lister->LsModule(module, 0));
        ASSERT_TRUE(Drive());
        ASSERT_EQ(spy->count(), 1);
        EXPECT_EQ(spy->at(0).at(0).toBool(), c.ok);
        EXPECT_EQ(spy->at(0).at(1).toString().isEmpty(), !c.textIsPath) << spy->at(0).at(1).toString().toStdString();
        const auto result = lister->GetLsResult();
        // No result and an empty result are both accepted; only entries would be wrong here.
        if (result) {
            EXPECT_TRUE(result->isEmpty());
        }
        EXPECT_EQ(Requests().size(), c.requests);
    }
    // The broken listing was kept for diagnosis under a time-stamped name.
    const QDir kept(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logexport"));
    const QStringList names = kept.entryList(QDir::Files);
    // Of the eight cases only the broken JSON may leave a file behind.
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(QRegExp(QStringLiteral("\\d{8}@\\d{6}_ls\\.json")).exactMatch(names.at(0))) << names.at(0).toStdString();
}

// Covers a module that is not a folder and a lister that is already busy. Both counts are checked
// without Drive, so the failure signal has to come from within the call.
TEST_F(ListerTest, RefusedStartsEndAtOnce)
{
    ZAVCommonLogModule file = module;
    file.type = 1;
    EXPECT_FALSE(lister->LsModule(file, 0));
    ASSERT_EQ(spy->count(), 1);
    EXPECT_FALSE(spy->at(0).at(0).toBool());

    Sender(QStringLiteral("/tmp/ls.json"), R"({"target_path_list": []})");
    ASSERT_TRUE(lister->LsModule(module, 0));
    // The clock has not moved since the first start, so that listing is still pending; even a
    // different folder is refused.
    EXPECT_FALSE(lister->Ls(QStringLiteral("/other"), dir.path(), MODULE_ID(29, 3), 0));
    ASSERT_EQ(spy->count(), 2);
    EXPECT_FALSE(spy->at(1).at(0).toBool());
    // The running listing ends on its own.
    ASSERT_TRUE(Drive(3));
    EXPECT_TRUE(spy->at(2).at(0).toBool());
}

} // namespace
