/*
 * Writes packs through the static functions of ZAVExportPack and has a separate Python reader
 * judge the bytes, so the writer is not checked by its own code. The path followed is the one of
 * an export: blocks go to a device, records are appended to a pack file, and the pack is
 * compressed into a ".DAT" or kept when that fails. The last test feeds the pack from a local FTP
 * server. Compression and downloads answer through callbacks, so those tests count the answers and
 * wait for the count to move before they look at results.
 */
#include "ExportTestUtil.h"
#include "FtpTestServer.h"
#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the reader
// fails or prints no valid JSON, the array comes back empty and the caller's size check fails as
// well.
QJsonArray ReadPack(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"pack", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A device that takes at most room bytes in all (a full disk) and notes each write's size.
class LimitedDevice : public QIODevice
{
public:
    // Unbuffered mode hands each write straight to writeData, so the sizes noted there are the
    // ones WriteAll asked for and not those of a QIODevice buffer.
    explicit LimitedDevice(qint64 room) : m_room(room) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    QByteArray bytes;
    std::vector<qint64> writes;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        // The size is noted as offered, before the room is applied, so a write that is cut short
        // still counts as one.
        writes.push_back(length);
        // With room for two blocks and 5 bytes, the third write finds 5 bytes left and takes just
        // those; the smaller return value is what WriteAll must treat as failure.
        const qint64 taken = std::min(length, m_room - qint64(bytes.size()));
        bytes.append(data, int(taken));
        return taken;
    }

private:
    // The total room, not what is left of it; the bytes already held are subtracted at each write.
    qint64 m_room;
};

// Large data goes to the file in writes of at most kWriteBlock, all of it in order; a device that
// takes less than it is given fails the whole write.
TEST(ZAVExportPackTest, DataIsWrittenInBoundedChunksAndAShortWriteFails)
{
    // Five blocks and 777 bytes more, so the last write is a partial block and a loop that handles
    // whole blocks alone would lose the tail.
    const QByteArray data = exporttest::Pattern(int(ZAVExportPack::kWriteBlock) * 5 + 777, 4);
    struct Case
    {
        const char *name;
        qint64 length;
        qint64 room;
        bool ok;
    };
    for (const Case &c : {Case{"nothing", 0, 0, true}, Case{"less than a chunk", 10, 100, true},
                          Case{"many chunks", data.size(), data.size(), true},
                          Case{"the disk fills in the third chunk", data.size(), ZAVExportPack::kWriteBlock * 2 + 5, false}}) {
        SCOPED_TRACE(c.name);
        LimitedDevice device(c.room);
        EXPECT_EQ(ZAVExportPack::WriteAll(device, data.constData(), c.length), c.ok);
        for (const qint64 chunk : device.writes)
            EXPECT_LE(chunk, ZAVExportPack::kWriteBlock);
        // One check serves both outcomes: a full write leaves all the data, a short one leaves
        // exactly the prefix that fitted.
        EXPECT_EQ(device.bytes, data.left(int(std::min(c.length, c.room))));
        if (!c.ok) {
            EXPECT_EQ(device.writes.size(), 3u) << "nothing is written after the short write";
        }
    }
}

TEST(ZAVExportPackTest, RecordsReadBackWithLengthsChecksNamesAndDigests)
{
    QTemporaryDir dir;
    const QString pack = dir.path() + "/" + ZAVExportPack::PackName(QDateTime(QDate(2026, 5, 1), QTime(12, 0, 3)));
    EXPECT_TRUE(pack.endsWith("/EXPORT_FILE_2026-05-01_12-00-03.BAK"));
    struct Case
    {
        uint8_t mark;
        QString name;
        QByteArray data;
    };
    // The cases cover the edges of a record: no data, a name that is not ASCII, and a name of 260
    // characters that fills its field to the end.
    const std::vector<Case> cases = {
        {0xA0, "/flyctrl/FLY012.DAT", QByteArray("0123456789")},
        {0xA0, "/flyctrl/EMPTY0000.DAT", QByteArray()},
        {0xA4, QString::fromUtf8("/日志/飞行.DAT"), QByteArray(300, 'x')},
        {0xA2, QString(260, 'n'), QByteArray("full name field")},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(ZAVExportPack::AppendRecord(pack, c.mark, c.name, c.data)) << c.name.toStdString();
    // Each record is a 283-byte header followed by its data, with no padding: 1132 bytes of
    // headers and 325 of data make 1457.
    EXPECT_EQ(QFileInfo(pack).size(), 4 * 283 + 10 + 0 + 300 + 15);

    const QJsonArray records = ReadPack(pack);
    ASSERT_EQ(records.size(), int(cases.size()));
    for (int i = 0; i < records.size(); ++i) {
        const QJsonObject r = records[i].toObject();
        const Case &c = cases[size_t(i)];
        EXPECT_EQ(r["mark"].toInt(), c.mark);
        EXPECT_EQ(r["length"].toInt(), c.data.size());
        EXPECT_TRUE(r["check_ok"].toBool()) << i;
        EXPECT_EQ(r["name"].toString(), c.name);
        EXPECT_TRUE(r["name_field_zero"].toBool()) << i;
        EXPECT_TRUE(r["digest_ok"].toBool()) << i;
    }

    // The header check of mark A0 and length 0x12C covers the bytes A0 2C 01 00 00.
    const QByteArray header = ZAVExportPack::BuildRecordHeader(0xA0, "n", QByteArray(0x12C, 'd'));
    ASSERT_EQ(header.size(), 283);
    // The mark comes first, then the length as four bytes with the lowest first: 0x12C becomes 2C
    // 01 00 00.
    EXPECT_EQ(header.left(5), QByteArray::fromHex("a02c010000"));

    // A name that does not fit is refused and the pack stays as it was.
    const qint64 before = QFileInfo(pack).size();
    // One character more than the 260 that were accepted above.
    EXPECT_FALSE(ZAVExportPack::AppendRecord(pack, 0xA0, QString(261, 'n'), "x"));
    EXPECT_FALSE(ZAVExportPack::AppendRecord(pack, 0xA0, QString(), "x"));
    EXPECT_FALSE(ZAVExportPack::AppendFile(pack, 0xA0, "gone", dir.path() + "/missing.tmp"));
    EXPECT_FALSE(ZAVExportPack::AppendRecord(dir.path() + "/no/such/folder/p.BAK", 0xA0, "n", "x"));
    EXPECT_EQ(QFileInfo(pack).size(), before);
}

TEST(ZAVExportPackTest, CompressionLeavesOnlyTheDatFileAndKeepsThePackOnFailure)
{
    QTemporaryDir dir;
    const QString pack = ZAVExportPack::PackPath("EXPORT_FILE_test.BAK");
    EXPECT_TRUE(pack.startsWith(ZAVExportPack::DataLocation() + "/"));
    // The pack lives in the shared data folder under a fixed name, and records are appended; a
    // pack left by an earlier run would break the size check below.
    QFile::remove(pack);
    // 717 bytes of data and the 283-byte header make a pack of 1000 bytes.
    ASSERT_TRUE(ZAVExportPack::AppendRecord(pack, 0xA0, "/a", QByteArray(717, 'a')));
    QFile f(pack);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray packBytes = f.readAll();
    f.close();
    EXPECT_EQ(packBytes.size(), 1000);

    int results = 0;
    bool ok = false;
    QString dat;
    ZAVExportPack::CompressPack(pack, dir.path(), [&](bool done, int, QString path) {
        ++results;
        ok = done;
        dat = path;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return results > 0; }));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(QFileInfo::exists(pack));
    EXPECT_TRUE(QFileInfo(dat).fileName().startsWith("EXPORT_FILE_"));
    EXPECT_TRUE(dat.endsWith(".DAT"));
    QByteArray out, err;
    ASSERT_EQ(zavtest::RunPython("export/archive_reader.py", {"inflate", dat}, &out, &err), 0);
    EXPECT_EQ(QJsonDocument::fromJson(out).object()["md5"].toString(), Md5(packBytes));

    ASSERT_TRUE(ZAVExportPack::AppendRecord(pack, 0xA0, "/b", "b"));
    // Without this reset the wait below would end at once on the first compression's answer.
    results = 0;
    int code = 0;
    ZAVExportPack::CompressPack(pack, dir.path() + "/no/such/folder", [&](bool done, int c, QString) {
        ++results;
        ok = done;
        code = c;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return results > 0; }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(code, -53);
    EXPECT_TRUE(QFileInfo::exists(pack));
    // The pack outlives the failed compression and is not in the temporary folder, so the test has
    // to delete it itself.
    QFile::remove(pack);
}

TEST(ZAVExportPackTest, RemoteFilesAreAppendedUnderTheirPathAndFailedDownloadsAreNot)
{
    QTemporaryDir root, dir;
    QDir(root.path()).mkpath("flyctrl");
    {
        // The inner scope closes the file, which flushes its bytes to disk before the server can
        // serve them.
        QFile f(root.path() + "/flyctrl/FLY012.DAT");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'r'));
    }
    const QString user = QString::fromUtf8(ZAVKeyStore::Key("export_ftp_user"));
    const QString password = QString::fromUtf8(ZAVKeyStore::Key("export_ftp_password"));
    FtpTestServer server;
    ASSERT_TRUE(server.Start("serve", root.path(), user, password));
    auto getter = std::make_shared<ZAVFtpFileGetter>();
    getter->SetHost("127.0.0.1");
    getter->SetPort(server.Port());
    getter->SetUserAndPassword(user, password);
    bool connected = false;
    getter->ConnectFtp([&](bool ok, QJsonObject) { connected = ok; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return connected; }));

    const QString pack = dir.path() + "/p.BAK";
    struct Case
    {
        QString remote;
        bool ok;
        qint64 length;
    };
    // The missing file comes second, when the pack already holds a record, so the count of one
    // below shows that its failure added nothing and removed nothing.
    for (const Case &c : std::vector<Case>{{"/flyctrl/FLY012.DAT", true, 5000}, {"/flyctrl/MISSING.DAT", false, -1}}) {
        int ends = 0;
        bool ok = false;
        qint64 length = 0;
        ZAVExportPack::AppendRemoteFile(getter, c.remote, c.remote, pack, 0xA6, [&](bool done, qint64 n, QJsonObject) {
            ++ends;
            ok = done;
            length = n;
        });
        ASSERT_TRUE(zavtest::WaitFor([&] { return ends > 0; }));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(length, c.length);
    }
    const QJsonArray records = ReadPack(pack);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].toObject()["name"].toString(), "/flyctrl/FLY012.DAT");
    EXPECT_EQ(records[0].toObject()["mark"].toInt(), 0xA6);
    EXPECT_EQ(records[0].toObject()["md5"].toString(), Md5(QByteArray(5000, 'r')));
}

} // namespace
