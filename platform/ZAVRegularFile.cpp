/*
 * Opens and reads files only if they are regular and within a size limit. Check judges what a path
 * names, while Open judges the descriptor it has just opened, both by the same rule. Read builds
 * on Open and enforces the limit again as the bytes arrive. Results are reported as a Status,
 * which Text turns into words.
 */
#include "ZAVRegularFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ZAVRegularFile::Status Judge(const struct stat &st, int64_t maxBytes)
{
    // The type is tested first because the size is only a dependable content length for regular
    // files; a size of exactly maxBytes passes.
    if (!S_ISREG(st.st_mode))
        return ZAVRegularFile::Status::NotRegular;
    if (int64_t(st.st_size) > maxBytes)
        return ZAVRegularFile::Status::TooLarge;
    return ZAVRegularFile::Status::Ok;
}

} // namespace

ZAVRegularFile::Status ZAVRegularFile::Check(const QString &path, int64_t maxBytes)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == EACCES ? Status::Unreadable : Status::Missing;
    return Judge(st, maxBytes);
}

int ZAVRegularFile::Open(const QString &path, int64_t maxBytes, Status &status, int64_t *size)
{
    if (path.isEmpty()) {
        status = Status::Missing;
        return -1;
    }
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal of the
    // process.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        status = errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::Unreadable;
        return -1;
    }
    struct stat st {};
    // fstat asks about the opened file itself, so replacing the path afterwards cannot change the
    // verdict.
    status = ::fstat(fd, &st) == 0 ? Judge(st, maxBytes) : Status::Unreadable;
    // A regular file reads the same with or without the flag; it is taken off all the same.
    if (status == Status::Ok && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        status = Status::Unreadable;
    if (status != Status::Ok) {
        ::close(fd);
        return -1;
    }
    // size is written only on success, and the caller then owns the descriptor and must close it.
    if (size)
        *size = int64_t(st.st_size);
    return fd;
}

ZAVRegularFile::Status ZAVRegularFile::Read(const QString &path, int64_t maxBytes, QByteArray &bytes)
{
    bytes.clear();
    // What one array can hold.
    maxBytes = std::min<int64_t>(maxBytes, std::numeric_limits<int>::max() - 1);
    Status status = Status::Ok;
    int64_t size = 0;
    const int fd = Open(path, maxBytes, status, &size);
    if (fd < 0)
        return status;
    QByteArray data;
    // The cast fits because Open accepted the size against the limit clamped above. The size is
    // only a reservation; the loop reads until end of file, so a shorter file still succeeds.
    data.reserve(int(size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = Status::Unreadable;
            break;
        }
        if (n == 0)
            break;
        // The size looked at is a snapshot: a file that grows while it is read is bounded too.
        if (int64_t(data.size()) + n > maxBytes) {
            // The test precedes the append, so data never exceeds the limit: with maxBytes 100000,
            // a chunk of 65536 followed by one of 40000 would make 105536 and stops here.
            status = Status::TooLarge;
            break;
        }
        data.append(chunk, int(n));
    }
    ::close(fd);
    // Partial data is dropped, so bytes stays empty on every failure.
    if (status == Status::Ok)
        bytes = data;
    return status;
}

const char *ZAVRegularFile::Text(Status status)
{
    switch (status) {
    case Status::Ok: return "a regular file";
    case Status::Missing: return "no such file";
    case Status::NotRegular: return "not a regular file";
    case Status::TooLarge: return "larger than allowed";
    case Status::Unreadable: return "cannot be read";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}
