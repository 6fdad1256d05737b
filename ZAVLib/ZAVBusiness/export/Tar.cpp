/*
 * Writes a tar archive as a plain sequence of 512-byte blocks: for each member a header, its data
 * and zero padding, and at the end two zero blocks. PutBuffer and PutFile share the same path
 * through BuildHeader, WriteAll and Pad, and Finish closes the output. No member can be added
 * after Finish, and any failure is thrown as a number or a text.
 */
#include "Tar.h"
#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <algorithm>
#include <QString>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {
constexpr size_t kBlock = 512;
constexpr size_t kChunk = 8192;
} // namespace

Tar::Tar(const char *path)
{
    m_out = path ? std::fopen(path, "wb") : nullptr;
    if (!m_out) {
        const int error = errno;
        ZAV_LOG(Info) << error << " " << std::strerror(error);
        throw "Cannot open output";
    }
}

Tar::~Tar()
{
    // Finish closes the stream itself, so only an unfinished archive is closed here.
    if (m_out && !m_finished)
        std::fclose(m_out);
}

void Tar::BuildHeader(char header[512], const char *name, uint64_t length, char typeFlag)
{
    std::memset(header, 0, kBlock);
    std::memcpy(header + 257, "ustar  ", 8); // GNU magic and version: "ustar", two blanks, NUL
    const int64_t now = ZAVClock::Current()->WallNow().toSecsSinceEpoch();
    // The time is clamped to what 11 octal digits can hold, so the field is never cut short.
    const unsigned long long mtime = static_cast<unsigned long long>(std::min<int64_t>(std::max<int64_t>(now, 0), 077777777777LL));
    std::snprintf(header + 136, 12, "%011llo", mtime);
    std::snprintf(header + 100, 8, "%07o", 0777);
    std::memcpy(header + 297, "users", 5);

    const size_t nameLength = name ? std::strlen(name) : 0;
    // The name field has 100 bytes; the limit of 99 keeps a NUL after the name. This throws before
    // any byte of the member is written.
    if (nameLength == 0 || nameLength >= 100 || !IsSafePathComponent(QString::fromUtf8(name)))
        throw 20;
    std::memcpy(header, name, nameLength);
    header[156] = typeFlag;
    // 11 octal digits hold sizes below 8 GiB.
    if (length >= (uint64_t(1) << 33))
        throw 30;
    std::snprintf(header + 124, 12, "%011llo", static_cast<unsigned long long>(length));

    unsigned int sum = 0;
    // The checksum is summed with its own field read as eight blanks, so they must be in place
    // before the loop and the digits written only after it.
    std::memset(header + 148, ' ', 8);
    for (size_t i = 0; i < kBlock; ++i)
        sum += static_cast<unsigned char>(header[i]);
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = '\0';
}

void Tar::WriteAll(const char *data, size_t length)
{
    if (length && std::fwrite(data, 1, length, m_out) != length)
        throw 30;
}

void Tar::Pad(uint64_t written)
{
    static const char zeros[kBlock] = {};
    const size_t rest = size_t(written % kBlock);
    // 700 bytes leave a rest of 188 and get 324 zeros; 1024 bytes get none.
    if (rest)
        WriteAll(zeros, kBlock - rest);
}

void Tar::PutBuffer(const char *name, const char *data, uint64_t length)
{
    char header[kBlock];
    BuildHeader(header, name, length, '0');
    WriteAll(header, kBlock);
    WriteAll(data, size_t(length));
    Pad(length);
}

void Tar::PutFile(const char *path, const char *name, uint64_t &size)
{
    // Stays 0 for the caller unless the whole member is written.
    size = 0;
    FILE *in = path ? std::fopen(path, "rb") : nullptr;
    if (!in)
        throw 10;
    struct stat info {};
    // Asked of the open handle, so the type and length belong to the very file that is read below.
    if (::fstat(::fileno(in), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(in);
        throw 10;
    }
    const uint64_t length = uint64_t(info.st_size);
    char header[kBlock];
    try {
        BuildHeader(header, name, length, '\0');
        WriteAll(header, kBlock);
        // Exactly the length in the header is copied, so a file that grows meanwhile still makes
        // a sound member; one that shrinks cannot and fails.
        char chunk[kChunk];
        uint64_t total = 0;
        while (total < length) {
            const size_t want = size_t(std::min<uint64_t>(kChunk, length - total));
            const size_t got = std::fread(chunk, 1, want, in);
            if (got == 0)
                break;
            WriteAll(chunk, got);
            total += got;
            ZAV_LOG(Debug) << "[Tar file] totalfilesize:" << length << ", readsize: " << got << ", total read: " << total;
        }
        if (total != length)
            throw 30;
        Pad(total);
    } catch (...) {
        std::fclose(in);
        throw;
    }
    std::fclose(in);
    size = length;
}

void Tar::Finish()
{
    if (m_finished)
        return;
    static const char zeros[2 * kBlock] = {};
    // Set before the writes, so that when this throws the destructor does not close the stream a
    // second time.
    m_finished = true;
    const bool written = std::fwrite(zeros, 1, sizeof zeros, m_out) == sizeof zeros;
    // fclose flushes what is still buffered, so a full disk may show only here.
    const bool closed = std::fclose(m_out) == 0;
    m_out = nullptr;
    if (!written || !closed)
        throw 30;
}
