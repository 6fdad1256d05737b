// The pack stream: records of a placeholder header and the file's bytes, headers written over
// the placeholder, and failed records cut off again (the first of the pack too), read back by
// the Python pack reader; and the plain file stream beside it.
#include "ZAVExportPack.h"
#include "ZAVLogFileWriteStream.h"
#include "ZAVTestUtil.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QJsonArray ReadPack(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"pack", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

QByteArray Bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class PackStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        pack = dir.path() + "/sub/pack.DAT";
        stream.set_name(pack);
        stream.release();
    }
    // One file written as the downloader writes it, in rounds of open/write/close.
    void Write(const QString &name, const QList<QByteArray> &rounds)
    {
        ASSERT_TRUE(stream.new_file(name));
        for (const QByteArray &r : rounds) {
            ASSERT_TRUE(stream.open());
            ASSERT_EQ(stream.write(r.constData(), r.size()), r.size());
            stream.close();
        }
    }
    void Finish(const QString &name, const QByteArray &data)
    {
        const QByteArray header = ZAVExportPack::BuildHeader(0xA4, uint32_t(data.size()), name.toUtf8(),
                                                             QCryptographicHash::hash(data, QCryptographicHash::Md5));
        ASSERT_TRUE(stream.update_head(reinterpret_cast<const uint8_t *>(header.constData())));
        stream.release();
    }

    QTemporaryDir dir;
    QString pack;
    ZAVLogFileWriteStream stream;
};

} // namespace

TEST_F(PackStreamTest, RecordsOfOneAndOfSeveralRounds)
{
    Write("x/a", {"hello ", "world"});
    Finish("a", "hello world");
    Write("x/b", {"second"});
    Finish("b", "second");
    const QJsonArray records = ReadPack(pack);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].toObject().value("name").toString(), "a");
    EXPECT_EQ(records[0].toObject().value("length").toInt(), 11);
    EXPECT_EQ(records[1].toObject().value("name").toString(), "b");
    for (const QJsonValue &r : records) {
        EXPECT_TRUE(r.toObject().value("check_ok").toBool());
        EXPECT_TRUE(r.toObject().value("digest_ok").toBool());
    }
    // new_file never empties the pack.
    ASSERT_TRUE(stream.new_file("x/c"));
    EXPECT_EQ(Bytes(pack).size(), 2 * 283 + 11 + 6);
}

TEST_F(PackStreamTest, ResetCutsTheUnfinishedRecordOnly)
{
    struct Case
    {
        const char *what;
        bool firstRecord; // the failed file begins the pack
    } cases[] = {{"after a whole record", false}, {"at the start of the pack", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(pack);
        stream.release();
        if (!c.firstRecord) {
            Write("ok", {"kept"});
            Finish("ok", "kept");
        }
        const QByteArray before = Bytes(pack);
        Write("broken", {"partial bytes"});
        stream.debug_stream_info();
        stream.reset();
        EXPECT_EQ(Bytes(pack), before);
        // The next file begins a record of its own where the cut one began.
        Write("next", {"next"});
        Finish("next", "next");
        const QJsonArray records = ReadPack(pack);
        ASSERT_EQ(records.size(), c.firstRecord ? 1 : 2);
        EXPECT_EQ(records.last().toObject().value("name").toString(), "next");
        EXPECT_TRUE(records.last().toObject().value("digest_ok").toBool());
        // With no record open, reset leaves the pack alone.
        const QByteArray whole = Bytes(pack);
        stream.reset();
        EXPECT_EQ(Bytes(pack), whole);
    }
}

TEST_F(PackStreamTest, HeaderGoesExactlyOverThePlaceholder)
{
    Write("one", {"first"});
    Finish("one", "first");
    Write("two", {"0123456789"});
    const QByteArray before = Bytes(pack);
    Finish("two", "0123456789");
    const QByteArray after = Bytes(pack);
    ASSERT_EQ(after.size(), before.size());
    const int start = 283 + 5;
    EXPECT_EQ(after.left(start), before.left(start));
    EXPECT_EQ(after.mid(start + 283), before.mid(start + 283));
    EXPECT_EQ(before.mid(start, 283), QByteArray(283, '\0'));
    EXPECT_NE(after.mid(start, 283), before.mid(start, 283));
}

TEST_F(PackStreamTest, ClosedAndDoublyOpenedStreams)
{
    EXPECT_EQ(stream.write("x", 1), -1);
    Write("a", {});
    ASSERT_TRUE(stream.open());
    EXPECT_FALSE(stream.open()); // already open: refused, the open record untouched
    EXPECT_EQ(stream.write("abc", 3), 3);
    stream.close();
    EXPECT_EQ(Bytes(pack).size(), 283 + 3);

    ZAVCommonFileWriteStream plain;
    const QString path = dir.path() + "/plain/file.bin";
    ASSERT_TRUE(plain.new_file(path));
    ASSERT_TRUE(plain.open());
    EXPECT_FALSE(plain.open());
    EXPECT_EQ(plain.write("data", 4), 4);
    plain.close();
    EXPECT_EQ(plain.write("x", 1), -1);
    // new_file starts the plain file empty again.
    ASSERT_TRUE(plain.new_file(path));
    EXPECT_EQ(Bytes(path).size(), 0);
    // reset takes away the file new_file made (a download that failed), open or not...
    ASSERT_TRUE(plain.open());
    EXPECT_EQ(plain.write("part", 4), 4);
    plain.reset();
    EXPECT_FALSE(QFile::exists(path));
    // ...and nothing it did not make: here new_file could not make its file under one that is
    // there already.
    ASSERT_TRUE(plain.new_file(path));
    EXPECT_FALSE(plain.new_file(path + "/inner"));
    plain.reset();
    EXPECT_TRUE(QFile::exists(path));
}

TEST(ExportEntryName, NamesStayInsideAndFitTheirField)
{
    struct Case
    {
        QString in;
        QByteArray out;
    } cases[] = {
        {"../../etc/passwd", "etc/passwd"},
        {"/abs/./x//y", "abs/x/y"},
        {"a\\..\\b", "a/b"},
        {QString(300, 'x'), QByteArray(259, 'x')},
        // A two-byte character that would straddle the cut is left out whole.
        {QString(258, 'x') + QStringLiteral("é"), QByteArray(258, 'x')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.left(20).toStdString());
        EXPECT_EQ(ZAVExportPack::EntryName(c.in), c.out);
    }
}

TEST_F(PackStreamTest, DumpStreamKeepsAPlainCopyBesideThePack)
{
    ZAVLogFileWriteStreamDump dump;
    dump.set_name(pack);
    const QString copy = dir.path() + "/copy.log";
    // The pack must be there first.
    EXPECT_FALSE(dump.new_file(copy));
    Write("first", {"one"});
    Finish("first", "one");
    ASSERT_TRUE(dump.new_file(copy));
    ASSERT_TRUE(dump.open());
    ASSERT_EQ(dump.write("copied", 6), 6);
    const QByteArray header = ZAVExportPack::BuildHeader(0xA4, 6, "second",
                                                         QCryptographicHash::hash("copied", QCryptographicHash::Md5));
    ASSERT_TRUE(dump.update_head(reinterpret_cast<const uint8_t *>(header.constData())));
    dump.release();
    EXPECT_EQ(Bytes(copy), QByteArray("copied"));
    const QJsonArray records = ReadPack(pack);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[1].toObject().value("name").toString(), "second");
    EXPECT_TRUE(records[1].toObject().value("digest_ok").toBool());
}
