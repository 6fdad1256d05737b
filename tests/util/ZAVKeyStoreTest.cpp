#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QFile>
#include <functional>

namespace {

class KeyFile
{
public:
    // Files of one size rewritten at once may look unchanged to the settings cache: cases that
    // follow each other quickly take files of their own names.
    explicit KeyFile(const QByteArray &content, const QString &name = QStringLiteral("keys-test.ini"))
        : m_path(zavtest::TempRoot() + "/" + name), m_old(qgetenv("ZAV_KEYS_FILE"))
    {
        QFile f(m_path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(content);
        f.close();
        qputenv("ZAV_KEYS_FILE", m_path.toLocal8Bit());
    }
    ~KeyFile() { qputenv("ZAV_KEYS_FILE", m_old); QFile::remove(m_path); }

private:
    QString m_path;
    QByteArray m_old;
};

} // namespace

TEST(ZAVKeyStore, ReadsKeysFromTheDefaultsFile)
{
    KeyFile f("[keys]\nalpha=0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(ZAVKeyStore::Key("alpha"), QByteArray("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(ZAVKeyStore::Has("alpha"));
}

TEST(ZAVKeyStore, MissingKeyOrFileIsEmpty)
{
    {
        KeyFile f("[keys]\nalpha=x\n");
        EXPECT_TRUE(ZAVKeyStore::Key("beta").isEmpty());
    }
    qputenv("ZAV_KEYS_FILE", "/nonexistent/keys.ini");
    EXPECT_TRUE(ZAVKeyStore::Key("alpha").isEmpty());
    EXPECT_FALSE(ZAVKeyStore::Has("alpha"));
    qputenv("ZAV_KEYS_FILE", ZAV_TEST_KEYS_FILE);
}

// The file is UTF-8 and keys are measured in bytes: a key of 32 UTF-8 bytes stays 32 bytes,
// whatever characters make it up.
TEST(ZAVKeyStore, KeysAreReadAsUtf8Bytes)
{
    const QByteArray cases[] = {
        QByteArray("0123456789abcdef0123456789abcdef"),
        QString(16, QChar(0x00E9)).toUtf8(),                          // two bytes each
        (QString(10, QChar(0x20AC)) + QStringLiteral("ab")).toUtf8(), // three bytes each
        QStringLiteral("\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511\U0001F511").toUtf8(),
    };
    int n = 0;
    for (const QByteArray &key : cases) {
        SCOPED_TRACE(key.toHex().toStdString());
        ASSERT_EQ(key.size(), 32);
        KeyFile f("; UTF-8\n[keys]\nalpha=" + key + "\n", QStringLiteral("keys-utf8-%1.ini").arg(++n));
        EXPECT_EQ(ZAVKeyStore::Key("alpha"), key);
    }
}

TEST(ZAVKeyStore, OverrideWinsAndCanBeCleared)
{
    KeyFile f("[keys]\nalpha=fromfile\n");
    ZAVKeyStore::SetOverride("alpha", "fromtest");
    EXPECT_EQ(ZAVKeyStore::Key("alpha"), QByteArray("fromtest"));
    ZAVKeyStore::SetOverride("alpha", QByteArray());
    EXPECT_EQ(ZAVKeyStore::Key("alpha"), QByteArray("fromfile"));
}

#include "ZAVClock.h"

TEST(ZAVClock, ManualClockMovesOnlyWhenTold)
{
    auto clock = std::make_shared<ZAVManualClock>(500);
    ZAVClock::Install(clock);
    const QDateTime wall = ZAVClock::Current()->WallNow();
    EXPECT_EQ(ZAVClock::Current()->MonotonicMs(), 500);
    clock->AdvanceMs(250);
    EXPECT_EQ(ZAVClock::Current()->MonotonicMs(), 750);
    EXPECT_EQ(wall.msecsTo(ZAVClock::Current()->WallNow()), 250);
    ZAVClock::Install(nullptr);
    const int64_t a = ZAVClock::Current()->MonotonicMs();
    EXPECT_GE(ZAVClock::Current()->MonotonicMs(), a);
}

#include <QTemporaryFile>
#include <cstdio>
#include <unistd.h>

namespace {

// Runs fn with the process's stderr sent to a file and returns what was written there.
QByteArray StderrOf(const std::function<void()> &fn)
{
    QTemporaryFile capture(zavtest::TempRoot() + "/stderr-XXXXXX");
    capture.open();
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(capture.handle(), 2);
    fn();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    capture.seek(0);
    return capture.readAll();
}

} // namespace

// An empty value is a deliberate default (an empty product list, say) and says nothing; a key
// that is not in the file at all is reported once.
TEST(ZAVKeyStore, OnlyAnAbsentKeyIsReported)
{
    KeyFile f("[keys]\nempty_list=\n");
    const QByteArray quiet = StderrOf([] { EXPECT_TRUE(ZAVKeyStore::Key("empty_list").isEmpty()); });
    EXPECT_FALSE(quiet.contains("empty_list")) << quiet.constData();
    const QByteArray loud = StderrOf([] { EXPECT_TRUE(ZAVKeyStore::Key("never_written").isEmpty()); });
    EXPECT_TRUE(loud.contains("\"never_written\" is missing")) << loud.constData();
    const QByteArray again = StderrOf([] { ZAVKeyStore::Key("never_written"); });
    EXPECT_FALSE(again.contains("never_written"));
}
