/*
 * Writes small archives with Tar and judges them from outside: by exact file size, by a Python
 * reader and by GNU tar, which must extract the same bytes. One test covers member sizes around
 * the 512-byte block, the other checks that refused members leave no trace between a good one and
 * Finish. A manual clock makes the stored modification times predictable.
 */
#include "Tar.h"
#include "ZAVClock.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

QJsonArray ReadTar(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"tar", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Folds the outcome into one number: 0 for no throw, the code itself for a thrown int, -1 for a
// thrown message. Another exception type passes through and fails the test.
int ThrownCode(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (int code) {
        return code;
    } catch (const char *) {
        return -1;
    }
    return 0;
}

class TarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock = std::make_shared<ZAVManualClock>(1000, QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::UTC));
        ZAVClock::Install(clock);
    }
    void TearDown() override { ZAVClock::Install(nullptr); }
    QString Path(const QString &name) const { return dir.path() + "/" + name; }
    QTemporaryDir dir;
    std::shared_ptr<ZAVManualClock> clock;
};

TEST_F(TarTest, MembersReadBackByGnuTarAndTarfileWithTheirSizesModesAndPadding)
{
    const QByteArray fileData(70001, 'f');
    {
        // The inner block closes the file, which flushes its buffered bytes before Tar reads it.
        QFile f(Path("disk.bin"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(fileData);
    }
    struct Member
    {
        std::string name;
        QByteArray data;
    };
    // Sizes around the block: 0 needs no data block, 1 needs 511 bytes of padding, 512 needs none.
    // A 99-character name is the longest that fits the header's 100-byte field with a closing
    // zero.
    const std::vector<Member> buffers = {
        {"empty", QByteArray()},
        {"one", QByteArray("x")},
        {"block", QByteArray(512, 'b')},
        {std::string(99, 'n'), QByteArray("long name")},
    };
    const QString archive = Path("pack.tar");
    uint64_t size = 0;
    {
        Tar tar(archive.toLocal8Bit().constData());
        for (const Member &m : buffers)
            tar.PutBuffer(m.name.c_str(), m.data.constData(), uint64_t(m.data.size()));
        tar.PutFile(Path("disk.bin").toLocal8Bit().constData(), "firmware.bin", size);
        tar.Finish();
        tar.Finish();
    }
    EXPECT_EQ(size, uint64_t(fileData.size()));
    // Headers, data padded to 512, two end blocks; the second Finish adds nothing.
    const qint64 expected = 512 + 0 + (512 + 512) + (512 + 512) + (512 + 512) + (512 + 70144) + 1024;
    // The sum is 75264 bytes, or 147 blocks, with 70001 padded by 143 to 70144; the archive is not
    // filled up to GNU tar's usual 10240-byte record.
    EXPECT_EQ(QFileInfo(archive).size(), expected);

    const QJsonArray members = ReadTar(archive);
    ASSERT_EQ(members.size(), 5);
    for (int i = 0; i < 4; ++i) {
        const QJsonObject m = members[i].toObject();
        EXPECT_EQ(m["name"].toString().toStdString(), buffers[size_t(i)].name);
        EXPECT_EQ(m["size"].toInt(), buffers[size_t(i)].data.size());
        EXPECT_EQ(m["md5"].toString(), Md5(buffers[size_t(i)].data));
        EXPECT_EQ(m["mode"].toInt(), 0777);
        EXPECT_EQ(m["type"].toString(), "0");
        EXPECT_EQ(m["gname"].toString(), "users");
        // Exact equality holds because nothing moves the manual clock after SetUp.
        EXPECT_EQ(qint64(m["mtime"].toDouble()), clock->WallNow().toSecsSinceEpoch());
    }
    EXPECT_EQ(members[4].toObject()["name"].toString(), "firmware.bin");
    EXPECT_EQ(members[4].toObject()["md5"].toString(), Md5(fileData));

    // GNU tar agrees and extracts the same bytes.
    QByteArray out, err;
    ASSERT_EQ(zavtest::RunProgram("tar", {"-tvf", archive}, &out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.contains("firmware.bin"));
    ASSERT_TRUE(QDir().mkpath(Path("x")));
    ASSERT_EQ(zavtest::RunProgram("tar", {"-xf", archive, "-C", Path("x")}, &out, &err), 0) << err.toStdString();
    QFile extracted(Path("x/firmware.bin"));
    ASSERT_TRUE(extracted.open(QIODevice::ReadOnly));
    EXPECT_EQ(extracted.readAll(), fileData);
}

TEST_F(TarTest, BadNamesAndMissingFilesThrowBeforeAnythingIsWritten)
{
    const QString archive = Path("bad.tar");
    Tar tar(archive.toLocal8Bit().constData());
    tar.PutBuffer("good", "abc", 3);
    // One character past the longest name the other test stores; the string must outlive cases,
    // which keeps only its pointer.
    const std::string hundred(100, 'n');
    struct Case
    {
        const char *name;
        int code;
    };
    const std::vector<Case> cases = {
        {"", 20}, {nullptr, 20}, {hundred.c_str(), 20}, {"../up", 20}, {"..", 20},
        {"a/b", 20}, {"/etc/passwd", 20}, {"dir\\name", 20}, {"c:name", 20},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ThrownCode([&] { tar.PutBuffer(c.name, "x", 1); }), c.code) << (c.name ? c.name : "null");
        // Starts non-zero, so the 0 expected below proves that PutFile sets it even when it
        // throws.
        uint64_t size = 7;
        // The member name is good here, so code 10 comes from the missing file.
        EXPECT_EQ(ThrownCode([&] { tar.PutFile(Path("missing").toLocal8Bit().constData(), "ok", size); }), 10);
        EXPECT_EQ(size, 0u);
    }
    tar.Finish();
    const QJsonArray members = ReadTar(archive);
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0].toObject()["name"].toString(), "good");
    // Header, one data block and two end blocks make 2048 bytes: the 18 refused calls added
    // nothing.
    EXPECT_EQ(QFileInfo(archive).size(), 512 + 512 + 1024);

    // With its folder missing, the archive already fails in the constructor, before a member can
    // be put.
    EXPECT_EQ(ThrownCode([&] { Tar t(Path("no/such/dir/x.tar").toLocal8Bit().constData()); }), -1);
}

} // namespace
