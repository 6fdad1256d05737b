#pragma once
// A FIFO whose writer waits on a thread of its own: whoever opens it for reading (and so wakes
// the writer) gets a few bytes and then their end. A reader that blocks in its open or its read
// is therefore released, so code that reads a FIFO shows it by what it does next instead of
// hanging; code that never opens it leaves the writer waiting, which the destructor ends.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class FifoPeer
{
public:
    FifoPeer(const QString &path, QByteArray bytes) : m_path(QFile::encodeName(path))
    {
        std::signal(SIGPIPE, SIG_IGN); // a reader that went already must not end the test
        m_made = ::mkfifo(m_path.constData(), 0600) == 0;
        if (m_made)
            m_writer = std::thread([this, bytes]() {
                const int fd = ::open(m_path.constData(), O_WRONLY | O_CLOEXEC);
                if (fd < 0)
                    return;
                [[maybe_unused]] const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
                ::close(fd);
            });
    }
    ~FifoPeer()
    {
        if (m_writer.joinable()) {
            // Our own reader wakes a writer that nobody else woke.
            const int fd = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            m_writer.join();
            if (fd >= 0)
                ::close(fd);
        }
        ::unlink(m_path.constData());
    }
    FifoPeer(const FifoPeer &) = delete;
    FifoPeer &operator=(const FifoPeer &) = delete;

    bool Made() const { return m_made; }

private:
    QByteArray m_path;
    bool m_made = false;
    std::thread m_writer;
};
