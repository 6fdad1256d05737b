// What a path names, judged before and when it is opened: only regular files of a bounded size
// are read, and neither looking nor opening ever waits (a FIFO without a writer, a device).
#include "ZAVRegularFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using Status = ZAVRegularFile::Status;

// Returns true only if the open succeeds and the full byte count is written, so an empty array
// passes with 0 == 0. The file is closed when f is destroyed, before the caller goes on to use the
// path.
bool Write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

TEST(ZAVRegularFile, OnlyRegularFilesWithinTheBoundAreRead)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Exactly as long as the usual bound of 1000, so the Ok rows sit on the limit itself and a
    // bound of 999 is exceeded by one byte.
    const QByteArray image(1000, 'i');
    ASSERT_TRUE(Write(dir.path() + "/image.bin", image));
    ASSERT_TRUE(Write(dir.path() + "/empty.bin", QByteArray()));
    ASSERT_TRUE(QFile::link(dir.path() + "/image.bin", dir.path() + "/link.bin"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.path() + "/pipe").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(dir.path() + "/pipe", dir.path() + "/pipe-link"));
    // Sparse: its size is far past the bound without the bytes on disk.
    QFile sparse(dir.path() + "/sparse.bin");
    // The int64_t operand keeps the shift out of int, which 3 << 30 (3221225472) would overflow.
    // The size also exceeds the 2147483648 bound used for it below; cut to 32 signed bits it would
    // turn negative and seem to fit.
    ASSERT_TRUE(sparse.open(QIODevice::WriteOnly) && sparse.resize(int64_t(3) << 30));
    sparse.close();
    struct Case
    {
        const char *what;
        QString path;
        int64_t bound;
        Status status;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a regular file", dir.path() + "/image.bin", 1000, Status::Ok, image},
        {"an empty file", dir.path() + "/empty.bin", 1000, Status::Ok, QByteArray()},
        {"a link to one", dir.path() + "/link.bin", 1000, Status::Ok, image},
        {"one byte past the bound", dir.path() + "/image.bin", 999, Status::TooLarge, QByteArray()},
        {"a sparse file of 3 GiB", dir.path() + "/sparse.bin", int64_t(1) << 31, Status::TooLarge, QByteArray()},
        {"nothing there", dir.path() + "/none.bin", 1000, Status::Missing, QByteArray()},
        {"no path", QString(), 1000, Status::Missing, QByteArray()},
        {"a folder", dir.path(), 1000, Status::NotRegular, QByteArray()},
        {"a FIFO with no writer", dir.path() + "/pipe", 1000, Status::NotRegular, QByteArray()},
        {"a link to a FIFO", dir.path() + "/pipe-link", 1000, Status::NotRegular, QByteArray()},
        {"a device that never ends", QStringLiteral("/dev/zero"), 1000, Status::NotRegular, QByteArray()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Check and Read must reach the same status for the same path and bound.
        EXPECT_EQ(ZAVRegularFile::Check(c.path, c.bound), c.status);
        // Filled beforehand so that the empty results prove Read clears the caller's array, on
        // refusal as well as for an empty file.
        QByteArray bytes("left over");
        EXPECT_EQ(ZAVRegularFile::Read(c.path, c.bound, bytes), c.status);
        EXPECT_EQ(bytes, c.bytes);
    }
}

} // namespace
