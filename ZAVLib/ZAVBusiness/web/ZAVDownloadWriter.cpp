/*
 * Chooses where download bytes go, and writes them to plain files by default. Create asks the
 * installed factory if one is set and otherwise makes a ZAVPlainFileWriter, which needs a
 * successful Open before Write, then Close for the final verdict.
 */
#include "ZAVDownloadWriter.h"

#include <QFile>

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_factoryMutex;
ZAVDownloadWriter::Factory g_factory;

} // namespace

ZAVDownloadWriter::~ZAVDownloadWriter() = default;

std::unique_ptr<ZAVDownloadWriter> ZAVDownloadWriter::Create()
{
    // The lock is held while the factory runs, so a factory must not call Create or Install
    // itself.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    if (g_factory)
        return g_factory();
    return std::make_unique<ZAVPlainFileWriter>();
}

void ZAVDownloadWriter::Install(Factory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    g_factory = std::move(factory);
}

ZAVPlainFileWriter::~ZAVPlainFileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ZAVPlainFileWriter::Open(const QString &path, bool append)
{
    if (m_fd >= 0)
        ::close(m_fd);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // Downloads are the user's own: owner-only from their creation, and a file taken over for a
    // resume is made so too.
    m_fd = ::open(QFile::encodeName(path).constData(), flags, S_IRUSR | S_IWUSR);
    if (m_fd >= 0 && ::fchmod(m_fd, S_IRUSR | S_IWUSR) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    return m_fd >= 0;
}

bool ZAVPlainFileWriter::Write(const char *data, int64_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 counts as failure too: size would not shrink and the loop could spin.
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool ZAVPlainFileWriter::Close()
{
    if (m_fd < 0)
        return false;
    // m_fd is cleared even when close fails, so the destructor cannot close a number that another
    // file may have taken since.
    const int rc = ::close(m_fd);
    m_fd = -1;
    return rc == 0;
}
