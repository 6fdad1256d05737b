// The aircraft's one-click flight-log export page behind the service's WebSocket server, front
// ends in other processes on its route, the aircraft on the simulator (the file-server switch and
// the flight controller's flight-data mode) with its real one-click exporter, and pyftpdlib as
// its file server over an aircraft-like tree: the page's table, the chain of listing, sizes,
// download and compression with the answers of one request in order, the one connection of the
// exporter's events, SD-card mode left on close, failures with their "SEQ", and requests a
// vanished aircraft left pending.
#include "ExportViewFixture.h"

#include "Compress_Pro.h"
#include "ZAVFtpDataOneClickExportView.h"
#include "ZAVFtpDataOneClickExporter.h"

#include <QCoreApplication>
#include <QDateTime>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace uavtest;

namespace {

const QStringList kTable{"download_file_list", "enter_sd_card_mode", "exit_sd_card_mode",
                         "export_all_data_file", "get_file_list", "get_info"};

constexpr char kProduct[] = "tx-click";

class OneClickPageTest : public ExportViewTest
{
protected:
    void SetUp() override
    {
        ExportViewTest::SetUp();
        SetList("uav_one_click_export_products", kProduct);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        t0 = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), Qt::UTC).addSecs(-6 * 3600);
    }

    // Vision records 3 (the newest, never offered), 2 and 1; navigation, flight-controller files,
    // the system log and an LTE folder that join them by time; the root's "v2" folder.
    void ServeTree(const QString &extraInRecord2 = QString())
    {
        PutAt("/blackbox/vision/3/iosd-3.txt", 30, 40);
        PutAt("/blackbox/vision/2/iosd-2.txt", 2000, 20);
        PutAt("/blackbox/vision/2/Ünï cødé.bin", 5000, 18);
        PutAt("/blackbox/vision/2/deep/inner file.log", 70000, 18);
        if (!extraInRecord2.isEmpty())
            PutAt("/blackbox/vision/2/" + extraInRecord2, 100, 18);
        PutAt("/blackbox/vision/1/iosd-1.txt", 10, -60);
        PutAt("/blackbox/navigation/30/a.nav", 300, 39);
        PutAt("/blackbox/navigation/20/a.nav", 200, 19);
        PutAt("/blackbox/navigation/10/a.nav", 100, -61);
        PutAt("/flyctrl/FLY3.DAT", 1000, 41);
        PutAt("/flyctrl/FLY2.DAT", 2000, 21);
        PutAt("/flyctrl/FLY1.DAT", 1500, -59);
        PutAt("/upgrade/zav/log/system.log", 111, 30);
        PutAt("/lte/modem/lte.log", 333, 30);
        for (const auto &[folder, minutes] : std::vector<std::pair<QString, int>>{
                 {"/blackbox/vision/3", 40}, {"/blackbox/vision/2", 20}, {"/blackbox/vision/1", -60},
                 {"/blackbox/navigation/30", 39}, {"/blackbox/navigation/20", 19}, {"/blackbox/navigation/10", -61}}) {
            const qint64 t = t0.addSecs(minutes * 60).toSecsSinceEpoch();
            struct utimbuf times{t, t};
            ASSERT_EQ(::utime(QFile::encodeName(root.path() + folder).constData(), &times), 0);
        }
        ASSERT_TRUE(QDir(root.path()).mkpath("v2"));
        Serve("anonymous", "");
    }
    void PutAt(const QString &path, int size, int minutes)
    {
        Put(path, Pattern(size, size));
        QFile f(root.path() + path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(t0.addSecs(minutes * 60), QFileDevice::FileModificationTime));
    }
    // What a download of record 2 holds: its files, the files that join it by time, the common logs.
    std::map<QString, QByteArray> Record2() const
    {
        return Served({"/blackbox/vision/2/iosd-2.txt", "/blackbox/vision/2/Ünï cødé.bin",
                       "/blackbox/vision/2/deep/inner file.log", "/blackbox/navigation/20/a.nav", "/flyctrl/FLY2.DAT",
                       "/upgrade/zav/log/system.log", "/lte/modem/lte.log"});
    }

    // The aircraft's answers to file mode: the file-server switch and the flight-data mode.
    int Switches(const char *payload)
    {
        int n = 0;
        for (const QJsonObject &f : Requests(0x00, 0x5B, QJsonArray{8, 1}))
            n += f.value("payload").toString() == QLatin1String(payload) ? 1 : 0;
        return n;
    }
    int Reboots() { return Requests(0x00, 0x0B, QJsonArray{3, 6}).size(); }

    // Enters SD-card mode and lists the records on a page; waits for the sizes that follow.
    void EnterAndList(FrontEnd &page)
    {
        const QJsonObject entered = Ask(page, {{"CMD", "enter_sd_card_mode"}, {"SEQ", "enter"}});
        ASSERT_EQ(entered, (QJsonObject{{"ERROR", "success"}, {"SEQ", "enter"}}));
        const QJsonObject listed = Ask(page, {{"CMD", "get_file_list"}, {"SEQ", "list"}});
        ASSERT_EQ(listed.value("ERROR"), "success") << Text(listed);
        ASSERT_TRUE(Until([&]() { return EventsOf(page, "push_file_size").size() >= 2; }, kAskClockMs, 200));
    }
    QJsonObject Download(int seq, const QString &folder, const QJsonArray &indexes = QJsonArray{1})
    {
        return QJsonObject{{"CMD", "download_file_list"}, {"SEQ", seq},
                           {"VALUE", QJsonObject{{"save_path", folder}, {"file_index_list", indexes}}}};
    }

    QDateTime t0;
};

} // namespace

// An unknown command is answered with the page's six commands; the export object takes "type" 12
// from the lower-case "dir" word "SYSTEM" alone, and the folder and save type from their keys.
TEST_F(OneClickPageTest, ThePageNamesItsCommandsAndBuildsTheExportObject)
{
    Connect(kProduct);
    FrontEnd &page = Open("/export_flight_log/k1");
    EXPECT_EQ(Names(page.Ask({{"CMD", "leave_file_page"}, {"SEQ", 1}})), kTable);
    struct Case
    {
        QJsonObject value;
        QJsonObject handed;
    };
    for (const Case &c : {Case{{{"dir", "SYSTEM"}, {"save_path", "/s"}, {"SAVE_TYPE", 1}}, {{"type", 12}, {"save_path", "/s"}, {"save_type", 1}}},
                          Case{{{"DIR", "SYSTEM"}, {"save_path", "/s"}}, {{"save_path", "/s"}}},
                          Case{{{"dir", "system"}, {"save_type", 1}}, {}},
                          Case{{{"dir", "CAMERA"}, {"SAVE_PATH", "/s"}, {"SAVE_TYPE", 0}}, {{"save_type", 0}}}}) {
        SCOPED_TRACE(Text(c.value));
        EXPECT_EQ(ZAVFtpDataOneClickExportView::ExportArguments(c.value), c.handed);
    }
}

// The whole page: SD-card mode, the listing and the sizes after it, the download of record 2
// compressed at once into the folder named (made when missing), its request answered with the
// compression's result and then a plain success, both with its "SEQ", and no sizes again; the
// ".DAT" holds the record's files byte for byte; leaving SD-card mode reboots the controller and
// turns the file server off.
TEST_F(OneClickPageTest, TheChainAnswersOneRequestInOrder)
{
    ServeTree();
    Connect(kProduct);
    FrontEnd &page = Open("/export_flight_log/k1");
    EnterAndList(page);
    EXPECT_EQ(Switches("01"), 1);
    EXPECT_EQ(Requests(0x03, 0x39, QJsonArray{3, 6}).size(), 1);
    const size_t sizes = EventsOf(page, "push_file_size").size();

    const QString folder = save.path() + "/made/here";
    Ask(page, Download(7, folder), 2);
    RunOut();
    page.Barrier();
    EXPECT_EQ(page.Replies(7), (std::vector<QJsonObject>{
                                   {{"EVENT", "push_download_file_list_progress"}, {"progress", 100}, {"step", 1}, {"SEQ", 7}},
                                   {{"ERROR", "success"}, {"SEQ", 7}}}));
    EXPECT_EQ(EventsOf(page, "push_file_size").size(), sizes);
    int last = -1;
    for (const QJsonObject &e : EventsOf(page, "push_download_file_list_progress")) {
        EXPECT_GE(e.value("progress").toInt(), last);
        last = e.value("progress").toInt();
    }
    std::map<QString, QByteArray> packed = ReadDat(folder);
    EXPECT_EQ(packed.erase("export_file_info.txt"), 1u);
    EXPECT_EQ(packed, Record2());

    EXPECT_EQ(Ask(page, {{"CMD", "exit_sd_card_mode"}, {"SEQ", 8}}), (QJsonObject{{"ERROR", "success"}, {"SEQ", 8}}));
    EXPECT_EQ(Reboots(), 1);
    EXPECT_EQ(Switches("00"), 1);
    // Out of SD-card mode: closing the page leaves the aircraft alone.
    page.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/export_flight_log/k1") == 0; }, kWaitMs));
    QCoreApplication::processEvents();
    Settle();
    EXPECT_EQ(Reboots(), 1);
}

// Each command that starts work connects the exporter's events anew, never twice: after a listing,
// two downloads and a folder export on one page an event reaches it once; a page that started
// nothing hears nothing, and a closed one nothing more.
TEST_F(OneClickPageTest, TheEventFeedIsNeverDoubled)
{
    ServeTree();
    Connect(kProduct);
    FrontEnd &a = Open("/export_flight_log/k1");
    FrontEnd &b = Open("/export_flight_log/k1");
    FrontEnd &c = Open("/export_flight_log/k1");
    EnterAndList(a);
    EnterAndList(c);
    Ask(a, Download(1, save.path() + "/one"), 2);
    Ask(a, Download(2, save.path() + "/two"), 2);
    Ask(a, {{"CMD", "export_all_data_file"}, {"SEQ", 3}, {"VALUE", QJsonObject{{"dir", "SYSTEM"}, {"save_path", save.path() + "/sys"}, {"SAVE_TYPE", 0}}}});
    c.Close();
    ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/export_flight_log/k1") == 2; }, kWaitMs));
    const int before = c.Events("probe");
    emit Device()->one_click_exporter->PushData({{"EVENT", "probe"}});
    a.Ask({{"CMD", "get_info"}, {"SEQ", "barrier"}});
    b.Ask({{"CMD", "get_info"}, {"SEQ", "barrier"}});
    EXPECT_EQ(a.Events("probe"), 1);
    EXPECT_EQ(b.Events("probe"), 0);
    EXPECT_EQ(c.Events("probe"), before);
    EXPECT_EQ(a.Replies(1).size(), 2u);
    EXPECT_EQ(a.Replies(2).size(), 2u);
    EXPECT_EQ(a.Replies(3).size(), 1u);
    EXPECT_EQ(ReadDat(save.path() + "/two"), ReadDat(save.path() + "/one"));
}

// Failures answer their request once, with its "SEQ" in its own type: a download before SD-card
// mode (the error of a failed download), leaving SD-card mode the page never entered (the device
// is not touched), a folder that is no folder, a compression the busy compressor refuses, and an
// aircraft without a one-click exporter.
TEST_F(OneClickPageTest, FailuresAreAnsweredWithTheirSeq)
{
    ServeTree();
    SetList("uav_exporter2_products", "tx-other");
    Connect(kProduct);
    Connect("tx-other", "k2");
    FrontEnd &page = Open("/export_flight_log/k1");
    FrontEnd &other = Open("/export_flight_log/k2");

    const QJsonObject failed = Ask(page, Download(1, save.path() + "/early"));
    EXPECT_EQ(failed, (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 5}, {"ERROR_SUB_CODE", 4}, {"SEQ", 1}}));
    EXPECT_TRUE(Dats(save.path() + "/early").isEmpty());
    QJsonObject textual = Download(0, save.path() + "/early");
    textual.insert("SEQ", "dl");
    EXPECT_EQ(Ask(page, textual).value("SEQ"), "dl");
    const QJsonObject notIn = Ask(page, {{"CMD", "exit_sd_card_mode"}, {"SEQ", "x"}});
    EXPECT_EQ(notIn.value("ERROR"), "FAILURE") << Text(notIn);
    EXPECT_EQ(notIn.value("SEQ"), "x");
    EXPECT_EQ(Reboots(), 0);

    const QString fifo = save.path() + "/pipe";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QJsonObject &request : {Download(2, fifo), Download(3, QString()), Download(4, "relative"),
                                       QJsonObject{{"CMD", "export_all_data_file"}, {"SEQ", 5}, {"VALUE", QJsonObject{{"dir", "SYSTEM"}, {"save_path", fifo}}}}}) {
        const QJsonObject reply = Ask(page, request);
        EXPECT_EQ(reply.value("ERROR"), "FAILURE") << Text(reply);
        EXPECT_TRUE(reply.value("ERROR_MESSAGE").toString().startsWith("export folder refused")) << Text(reply);
    }

    // The compressor holds a job of its own (reading a FIFO nobody writes yet) while the
    // download ends: the download's request hears the compression's failure, once.
    EnterAndList(page);
    const QString source = scratch.path() + "/held";
    ASSERT_EQ(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
    bool heldDone = false;
    ASSERT_TRUE(Compress_Pro::GetInstance()->StartCompress(source, scratch.path() + "/held.z", [&](bool finished, int) {
        if (finished)
            heldDone = true;
    }));
    ASSERT_TRUE(Compress_Pro::GetInstance()->IsBusy());
    Ask(page, Download(6, save.path() + "/busy"));
    const int writer = ::open(QFile::encodeName(source).constData(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ::close(writer);
    ASSERT_TRUE(zavtest::WaitFor([&]() {
        QCoreApplication::processEvents();
        return !Compress_Pro::GetInstance()->IsBusy();
    }, kWaitMs));
    RunOut();
    page.Barrier();
    ASSERT_EQ(page.Replies(6).size(), 1u);
    EXPECT_EQ(page.Replies(6)[0].value("ERROR"), "failure") << Text(page.Replies(6)[0]);
    EXPECT_TRUE(page.Replies(6)[0].contains("ERROR_MESSAGE"));
    EXPECT_TRUE(Dats(save.path() + "/busy").isEmpty());

    const QJsonObject none = Ask(other, {{"CMD", "enter_sd_card_mode"}, {"SEQ", 9}});
    EXPECT_EQ(none, (QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_MESSAGE", "the device has no one-click exporter"}, {"SEQ", 9}}));
}

// A request the page still waits for when a newer one takes the file-mode session over is
// answered then, as replaced, and only once: entering SD-card mode twice (the aircraft leaves its
// file-server switch unanswered), a listing while entering, entering while listing (a record
// folder whose listing never comes), a listing while entering again. The last listing answers
// with the records, and their sizes follow. The aircraft going while it enters answers that too.
TEST_F(OneClickPageTest, ARequestReplacedByANewerOneIsAnsweredOnce)
{
    ServeTree();
    const auto record = Connect(kProduct);
    FrontEnd &page = Open("/export_flight_log/k1");
    Silence({{"cmd_set", 0x00}, {"cmd_id", 0x5B}});
    // What the page sent has been run, and what that sent the aircraft has reached it; the clock
    // stays where it is.
    const auto handled = [&]() {
        page.Barrier();
        Settle();
        QCoreApplication::processEvents();
        page.Barrier();
    };
    const auto replaced = [](const char *seq) {
        return std::vector<QJsonObject>{{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2},
                                         {"ERROR_MESSAGE", "replaced by a newer request"}, {"SEQ", seq}}};
    };

    page.Request({{"CMD", "enter_sd_card_mode"}, {"SEQ", "e1"}});
    handled();
    ASSERT_EQ(Switches("01"), 1);
    EXPECT_TRUE(page.Replies("e1").empty());
    page.Request({{"CMD", "enter_sd_card_mode"}, {"SEQ", "e2"}});
    handled();
    ASSERT_EQ(Switches("01"), 2);
    EXPECT_EQ(page.Replies("e1"), replaced("e1"));
    EXPECT_TRUE(page.Replies("e2").empty());

    ASSERT_TRUE(QDir(root.path()).mkpath("blackbox/vision/stall"));
    page.Request({{"CMD", "get_file_list"}, {"SEQ", "l1"}});
    ASSERT_TRUE(zavtest::WaitFor([&]() { return ftp.CountLines("STALL LIST") > 0; }, kWaitMs));
    handled();
    EXPECT_EQ(page.Replies("e2"), replaced("e2"));
    EXPECT_TRUE(page.Replies("l1").empty());
    page.Request({{"CMD", "enter_sd_card_mode"}, {"SEQ", "e3"}});
    handled();
    EXPECT_EQ(page.Replies("l1"), replaced("l1"));
    EXPECT_TRUE(page.Replies("e3").empty());

    ASSERT_TRUE(QDir(root.path() + "/blackbox/vision/stall").removeRecursively());
    const QJsonObject listed = Ask(page, {{"CMD", "get_file_list"}, {"SEQ", "l2"}});
    EXPECT_EQ(listed.value("ERROR"), "success") << Text(listed);
    EXPECT_EQ(listed.value("file_list").toArray().size(), 2) << Text(listed);
    ASSERT_TRUE(Until([&]() { return EventsOf(page, "push_file_size").size() >= 2; }, kAskClockMs, 200));
    EXPECT_EQ(page.Replies("e3"), replaced("e3"));

    page.Request({{"CMD", "enter_sd_card_mode"}, {"SEQ", "e4"}});
    handled();
    EXPECT_TRUE(page.Replies("e4").empty());
    Remove(record);
    handled();
    EXPECT_EQ(page.Replies("e4"), (std::vector<QJsonObject>{{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 2},
                                                             {"ERROR_MESSAGE", "the device is gone"}, {"SEQ", "e4"}}}));

    // Nothing more for any of them, whatever was still due on the link.
    RunOut();
    handled();
    for (const char *seq : {"e1", "e2", "l1", "e3", "l2", "e4"})
        EXPECT_EQ(page.Replies(seq).size(), 1u) << seq;
    EXPECT_EQ(EventsOf(page, "push_file_size").size(), 2u);
}

// Closing a page takes the aircraft out of SD-card mode only when its listing put it there, and
// only while the aircraft is still there.
TEST_F(OneClickPageTest, ClosingThePageLeavesSdCardModeAfterItsListing)
{
    ServeTree();
    const auto record = Connect(kProduct);
    const auto closePage = [&](FrontEnd &page) {
        page.Close();
        ASSERT_TRUE(zavtest::WaitFor([&]() { return server->ViewCount("/export_flight_log/k1") == 0; }, kWaitMs));
        QCoreApplication::processEvents();
        Until([&]() { return false; }, 2000, 100);
    };
    {
        FrontEnd &page = Open("/export_flight_log/k1");
        Ask(page, {{"CMD", "enter_sd_card_mode"}, {"SEQ", 1}});
        closePage(page);
        EXPECT_EQ(Reboots(), 0);
    }
    fronts.clear();
    {
        FrontEnd &page = Open("/export_flight_log/k1");
        EnterAndList(page);
        closePage(page);
        EXPECT_EQ(Reboots(), 1);
        EXPECT_EQ(Switches("00"), 1);
    }
    fronts.clear();
    FrontEnd &page = Open("/export_flight_log/k1");
    EnterAndList(page);
    Remove(record);
    closePage(page);
    EXPECT_EQ(Reboots(), 1);
}

// The aircraft vanishes while a download is held up by a file that never comes: the download's
// request is answered once, with the failure of a download, and nothing follows.
TEST_F(OneClickPageTest, AVanishedAircraftEndsTheDownloadOnce)
{
    ServeTree(QStringLiteral("stall-forever.bin"));
    const auto record = Connect(kProduct);
    FrontEnd &page = Open("/export_flight_log/k1");
    EnterAndList(page);
    page.Request(Download(5, save.path() + "/held"));
    ASSERT_TRUE(Until([&]() { return ftp.CountLines("STALL RETR") > 0; }, 600000, 100));
    Remove(record);
    ASSERT_TRUE(Until([&]() { return !page.Replies(5).empty(); }, 10000, 100));
    RunOut();
    page.Barrier();
    EXPECT_EQ(page.Replies(5), (std::vector<QJsonObject>{
                                   {{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 5}, {"ERROR_SUB_CODE", 4}, {"SEQ", 5}}}));
    EXPECT_TRUE(Dats(save.path() + "/held").isEmpty());
    EXPECT_EQ(page.Ask({{"CMD", "get_file_list"}, {"SEQ", 6}}).value("ERROR_MESSAGE"), "the device is gone");
}
