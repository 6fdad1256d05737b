// The ADS-B log export page on its route: "PATH" beside "CMD" names the folder, which is made
// when missing and is the only place the logs are written (read back unscrambled here); names
// that are empty, relative or anything but a folder are refused before the receiver is asked;
// the receiver's answers reach the page in their own words and every page hears the progress.
#include "AircraftViewFixture.h"

#include "ZAVAdsbLogExporter.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace uavtest;

namespace {

const char kRoute[] = "/adsb/log/k1";
const QJsonArray kReceiver{31, 1};
constexpr uint8_t kScramble = 0x5a;

QByteArray FlashLog(int size)
{
    QByteArray log;
    for (int i = 0; i < size; ++i)
        log.append(char((i * 11 + i / 13) & 0xFF));
    return log;
}

QByteArray Unscrambled(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray data = f.readAll();
    for (char &c : data)
        c = char(uint8_t(c) ^ kScramble);
    return data;
}

class AdsbViewTest : public AircraftViewTest
{
protected:
    void SetUp() override
    {
        AircraftViewTest::SetUp();
        if (HasFatalFailure())
            return;
        SetList(ZAVAdsbLogExporter::kScrambleKey, QStringLiteral("5a"));
        ASSERT_TRUE(save.isValid());
        root = QFileInfo(save.path()).canonicalFilePath();
    }
    void Receiver(QJsonObject facts)
    {
        facts.insert("cmd", "adsb");
        facts.insert("module", kReceiver);
        ASSERT_FALSE(sim.Command(facts).isEmpty());
    }
    int ExportRequests() const { return Requests(0x11, 0x0D, kReceiver).size(); }
    static bool IsFinal(const QJsonObject &e)
    {
        return e.value("EVENT") == "PushLogExportStatus" && !e.contains("TYPE") && e.value("PROGRESS") == 100
               && e.value("STATUS") == 0;
    }
    QTemporaryDir save;
    QString root;
};

// The folder as the page may write it (backslashes, no final separator) is made, and the two log
// files of the export are all that is written, there; both pages hear the progress and the end.
TEST_F(AdsbViewTest, LogsAreWrittenIntoTheNamedFolderOnly)
{
    const QByteArray log = FlashLog(700);
    Receiver({{"flash_log", QString::fromLatin1(log.toHex())}, {"statis_chunks", 2}});
    ConnectRead();
    FrontEnd &front = Open(kRoute);
    FrontEnd &other = Open(kRoute);
    const QString named = QString(root + "/exports/adsb").replace('/', '\\');
    EXPECT_EQ(Ask(front, {{"CMD", "ExportLog"}, {"SEQ", 1}, {"PATH", named}}), (QJsonObject{{"ERROR", "SUCCESS"}, {"SEQ", 1}}));
    const auto finished = [](FrontEnd &f) {
        for (const QJsonObject &e : EventsOf(f, "PushLogExportStatus"))
            if (IsFinal(e))
                return true;
        return false;
    };
    ASSERT_TRUE(Until([&] { return finished(front) && finished(other); }, 60000));
    EXPECT_EQ(EventsOf(front, "PushLogExportStatus"), EventsOf(other, "PushLogExportStatus"));
    EXPECT_TRUE(other.Replies(1).empty());

    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"exports"});
    const QDir folder(root + "/exports/adsb");
    const QString stamp = Device()->adsb_log_exporter->TimeStamp();
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"adsb_log_type0_" + stamp + ".dat", "adsb_log_type1_" + stamp + ".dat"}));
    EXPECT_TRUE(Unscrambled(folder.filePath("adsb_log_type0_" + stamp + ".dat")).contains(log.left(264)));
}

// Names the page must not write into are refused, and the receiver is not asked: "PATH" only under
// "VALUE" (so none beside "CMD"), a relative name, a file, a FIFO, a device.
TEST_F(AdsbViewTest, NamesThatAreNoFolderAreRefused)
{
    ConnectRead();
    FrontEnd &front = Open(kRoute);
    QFile file(root + "/file.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/fifo").constData(), 0600), 0);
    const QJsonObject rows[] = {
        {{"CMD", "ExportLog"}, {"SEQ", 1}, {"VALUE", QJsonObject{{"PATH", root}}}},
        {{"CMD", "ExportLog"}, {"SEQ", 2}, {"PATH", "relative/logs"}},
        {{"CMD", "ExportLog"}, {"SEQ", 3}, {"PATH", root + "/file.txt"}},
        {{"CMD", "ExportLog"}, {"SEQ", 4}, {"PATH", root + "/fifo"}},
        {{"CMD", "ExportLog"}, {"SEQ", 5}, {"PATH", "/dev/null"}},
        {{"CMD", "ExportLog"}, {"SEQ", 6}, {"PATH", root + "/file.txt/below"}},
    };
    for (const QJsonObject &row : rows) {
        SCOPED_TRACE(Text(row));
        const QJsonObject reply = Ask(front, row);
        EXPECT_EQ(reply.value("ERROR"), "FAILURE");
        EXPECT_FALSE(reply.value("ERROR_MESSAGE").toString().isEmpty());
    }
    RunOut();
    EXPECT_EQ(ExportRequests(), 0);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"fifo", "file.txt"}));
    EXPECT_FALSE(QFileInfo::exists("relative"));
    for (const QJsonObject &row : rows)
        EXPECT_EQ(front.Replies(row.value("SEQ")).size(), 1u);
}

// The receiver's refusal and its silence, in the exporter's own upper-case words; without an
// aircraft the page has no command.
TEST_F(AdsbViewTest, ReceiverAnswersAndNoAircraft)
{
    const auto record = ConnectRead();
    FrontEnd &front = Open(kRoute);
    Receiver({{"fail_0d", 7}});
    EXPECT_EQ(Ask(front, {{"CMD", "ExportLog"}, {"SEQ", 1}, {"PATH", root}}),
              (QJsonObject{{"ERROR", "FAILURE"}, {"ERROR_CODE", 7}, {"SEQ", 1}}));
    Receiver({{"fail_0d", QJsonValue::Null}});
    Silence(QJsonObject{{"cmd_set", 0x11}, {"cmd_id", 0x0D}});
    EXPECT_EQ(Ask(front, {{"CMD", "ExportLog"}, {"SEQ", 2}, {"PATH", root}}), (QJsonObject{{"ERROR", "TIMEOUT"}, {"SEQ", 2}}));
    RunOut();
    EXPECT_EQ(front.Replies(2).size(), 1u);

    server->registHandler("/adsb/log/unknown", dll->GetHandlerCreators(*record).value("/adsb/log"));
    FrontEnd &lost = Open("/adsb/log/unknown");
    EXPECT_TRUE(Names(Ask(lost, {{"CMD", "ExportLog"}, {"SEQ", 3}, {"PATH", root}})).isEmpty());
}

} // namespace
