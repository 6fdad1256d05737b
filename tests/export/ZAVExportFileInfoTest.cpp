/*
 * Follows the text list of exported files from its first line to its place in the pack. An export
 * first calls initExportFileInfo, then saveExportFileInfo for each file, and last
 * deleteExportFileInfo, which appends the text to the pack as a record and removes the text file.
 * The text lives at one fixed path, so init has to clear it between exports. The packs are read
 * back by a Python script.
 */
#include "ZAVExportFileInfo.h"
#include "ZAVExportPack.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace {

// A failing script is recorded but doesn't stop the test, so callers check the array's size before
// they index it.
QJsonArray ReadPack(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"pack", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

tagFTP_FILE_INFO Entry(const QDateTime &when)
{
    tagFTP_FILE_INFO e;
    e.name = "FLY012.DAT";
    e.modify_time = uint32_t(when.toSecsSinceEpoch());
    e.type = tagFTP_FILE_INFO::File;
    return e;
}

TEST(ZAVExportFileInfoTest, LinesGoIntoThePackAsItsLastRecordAndTheFileIsRemoved)
{
    // Built in local time because the line shows local time, so the expected text holds in any
    // time zone. The day name follows the system's language and is therefore looked up, with 5 for
    // Friday.
    const QDateTime friday(QDate(2020, 5, 1), QTime(12, 0, 0), Qt::LocalTime);
    EXPECT_EQ(ZAVExportFileInfo::Line(Entry(friday), "/flyctrl/FLY012.DAT"),
              "/flyctrl/FLY012.DAT\t\t2020-05-01 12:00:00 " + QLocale::system().dayName(5, QLocale::ShortFormat));

    QString packName = "EXPORT_FILE_info-test.BAK";
    const QString pack = ZAVExportPack::PackPath(packName);
    // A pack left by an earlier run would add its records to the two counted below.
    QFile::remove(pack);
    ASSERT_TRUE(ZAVExportPack::AppendRecord(pack, 0xA2, "/flyctrl/FLY012.DAT", "data"));

    ZAVExportFileInfo info;
    info.initExportFileInfo();
    info.saveExportFileInfo(Entry(friday), "/flyctrl/FLY012.DAT");
    info.saveExportFileInfo(Entry(friday.addSecs(60)), "/flyctrl/FLY013.DAT");
    int answers = 0;
    qint64 length = 0;
    info.deleteExportFileInfo(ZAVExportFileInfo::Path(), packName, 0xA2, [&](bool ok, qint64 n, QJsonObject) {
        EXPECT_TRUE(ok);
        ++answers;
        length = n;
    });
    // Checked without waiting, since the answer comes before deleteExportFileInfo returns.
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(QFileInfo::exists(ZAVExportFileInfo::Path()));
    const QString expected = ZAVExportFileInfo::Line(Entry(friday), "/flyctrl/FLY012.DAT") + "\n" +
                             ZAVExportFileInfo::Line(Entry(friday.addSecs(60)), "/flyctrl/FLY013.DAT") + "\n";
    // The length is in UTF-8 bytes, not characters, which differ when the day name has non-ASCII
    // letters. Every line, the last included, ends in a newline.
    EXPECT_EQ(length, expected.toUtf8().size());
    const QJsonArray records = ReadPack(pack);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].toObject()["name"].toString(), "export_file_info.txt");
    EXPECT_EQ(records[1].toObject()["mark"].toInt(), 0xA2);
    EXPECT_EQ(records[1].toObject()["length"].toInt(), expected.toUtf8().size());
    EXPECT_TRUE(records[1].toObject()["digest_ok"].toBool());
    QFile::remove(pack);

    // A second export starts empty; with nothing fetched the record is still there, with no data,
    // and a pack without a name gets one.
    info.initExportFileInfo();
    // Passed empty and filled in by the call, which is the only way the caller learns which pack
    // to open.
    QString unnamed;
    answers = 0;
    info.deleteExportFileInfo(ZAVExportFileInfo::Path(), unnamed, 0xA0, [&](bool ok, qint64 n, QJsonObject) {
        EXPECT_TRUE(ok);
        ++answers;
        length = n;
    });
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(unnamed.startsWith("EXPORT_FILE_"));
    const QJsonArray only = ReadPack(ZAVExportPack::PackPath(unnamed));
    ASSERT_EQ(only.size(), 1);
    EXPECT_EQ(only[0].toObject()["length"].toInt(), 0);
    QFile::remove(ZAVExportPack::PackPath(unnamed));
}

} // namespace
