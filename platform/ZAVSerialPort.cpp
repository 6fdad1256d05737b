#include "ZAVSerialPort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

// Rates without a Bxxx constant go through the kernel's termios2 interface (ZAVSerialSpeed.cpp);
// it cannot share a translation unit with <termios.h>.
int ZAVSerialSetCustomSpeed(int fd, int baud);

namespace {

speed_t StandardSpeed(int baud)
{
    struct Rate { int baud; speed_t code; };
    static const Rate rates[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
        {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate &r : rates)
        if (r.baud == baud)
            return r.code;
    return B0;
}

// Raw binary line: no translation of CR/LF, no echo, no signals on ^C, no software or hardware flow
// control (XON/XOFF bytes occur inside frames), receiver on, modem lines ignored.
void MakeRaw8N1(termios &t)
{
    cfmakeraw(&t);
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB | CSIZE);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

struct ZAVSerialPort::State
{
    int fd = -1;
    int wakeFd = -1;
    bool exclusive = false;
    Events events;
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::atomic<int> deadlineMs{kDefaultWriteDeadlineMs};
    int settleMs = 0;
    std::atomic<bool> settling{false};
    std::mutex queueLock;
    std::deque<QByteArray> queue;
    // Under queueLock: the I/O thread holds a frame it has not finished writing.
    bool writing = false;
    // Bytes taken by Write, and bytes that have left the port (written or given up).
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> done{0};
    std::thread thread;

    ~State()
    {
        if (fd >= 0) {
            // A pty slave keeps its exclusive flag while the master lives; clear it for the next opener.
            if (exclusive)
                ::ioctl(fd, TIOCNXCL);
            ::close(fd);
        }
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void Wake() const
    {
        const uint64_t one = 1;
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }

    static void Run(std::shared_ptr<State> self);
};

void ZAVSerialPort::State::Run(std::shared_ptr<State> self)
{
    State &s = *self;
    const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    std::vector<uint8_t> buffer(4096);
    QByteArray current;       // the frame being written
    int offset = 0;           // bytes of it already written
    int64_t startedMs = 0;    // when its write began
    int osError = 0;

    if (s.settleMs > 0) {
        const int64_t until = NowMs() + s.settleMs;
        for (int64_t left = s.settleMs; left > 0 && !s.stop.load(); left = until - NowMs()) {
            // A write or a close wakes the wait early; the queue is looked at once the pause is over.
            pollfd wake = {s.wakeFd, POLLIN, 0};
            if (::poll(&wake, 1, static_cast<int>(left)) > 0 && (wake.revents & POLLIN)) {
                uint64_t count = 0;
                ssize_t r = ::read(s.wakeFd, &count, sizeof count);
                (void)r;
            }
        }
        s.settling = false;
    }

    while (!s.stop.load()) {
        if (current.isEmpty()) {
            std::lock_guard<std::mutex> lock(s.queueLock);
            s.writing = !s.queue.empty();
            if (s.writing) {
                current = s.queue.front();
                s.queue.pop_front();
                offset = 0;
                startedMs = NowMs();
            }
        }
        int timeout = -1;
        if (!current.isEmpty())
            timeout = static_cast<int>(std::max<int64_t>(0, startedMs + s.deadlineMs.load() - NowMs()));

        pollfd fds[2] = {{s.fd, static_cast<short>(POLLIN | (current.isEmpty() ? 0 : POLLOUT)), 0},
                         {s.wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            osError = errno;
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            ssize_t r = ::read(s.wakeFd, &count, sizeof count);
            (void)r;
            if (s.stop.load())
                break;
        }
        if (fds[0].revents & POLLNVAL) {
            osError = EBADF;
            break;
        }
        bool hungUp = false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            int available = 0;
            if (::ioctl(s.fd, FIONREAD, &available) < 0)
                available = 0;
            if (static_cast<size_t>(available) > buffer.size())
                buffer.resize(static_cast<size_t>(available));
            const ssize_t r = ::read(s.fd, buffer.data(), buffer.size());
            if (r > 0) {
                if (s.events.data)
                    s.events.data(buffer.data(), static_cast<int>(r));
            } else if (r == 0) {
                hungUp = true;
            } else if (errno != EAGAIN && errno != EINTR) {
                osError = errno == EIO ? 0 : errno;
                hungUp = true;
            }
        }
        if (hungUp)
            break;
        if (!current.isEmpty() && (fds[0].revents & POLLOUT)) {
            const ssize_t w = ::write(s.fd, current.constData() + offset,
                                      static_cast<size_t>(current.size() - offset));
            if (w > 0) {
                offset += static_cast<int>(w);
                s.done += static_cast<uint64_t>(w);
                if (offset >= current.size())
                    current.clear();
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                osError = errno == EIO ? 0 : errno;
                break;
            }
        }
        if (!current.isEmpty() && NowMs() - startedMs >= s.deadlineMs.load()) {
            if (s.events.writeTimeout)
                s.events.writeTimeout(s.deadlineMs.load());
            s.done += static_cast<uint64_t>(current.size() - offset);
            current.clear();
        }
    }
    s.reading = false;
    {
        // Nothing queued is written once the thread is gone; writers see the port as not reading.
        std::lock_guard<std::mutex> lock(s.queueLock);
        uint64_t left = current.isEmpty() ? 0 : static_cast<uint64_t>(current.size() - offset);
        for (const QByteArray &frame : s.queue)
            left += static_cast<uint64_t>(frame.size());
        s.queue.clear();
        s.done += left;
    }
    if (s.events.stopped)
        s.events.stopped(osError, tid);
}

ZAVSerialPort::ZAVSerialPort() = default;

ZAVSerialPort::~ZAVSerialPort()
{
    Close();
}

bool ZAVSerialPort::Open(const QByteArray &path, Events events, int *osError)
{
    auto fail = [osError](int err) {
        if (osError)
            *osError = err;
        return false;
    };
    if (IsOpen())
        return fail(EBUSY);
    if (path.isEmpty())
        return fail(ENOENT);

    auto state = std::make_shared<State>();
    state->fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (state->fd < 0)
        return fail(errno);
    // Two locks: flock holds off every other opener that plays by the same rule (root included),
    // TIOCEXCL holds off ordinary processes that do not.
    if (::flock(state->fd, LOCK_EX | LOCK_NB) < 0)
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    termios t{};
    if (::tcgetattr(state->fd, &t) < 0)
        return fail(errno);
    if (::ioctl(state->fd, TIOCEXCL) < 0)
        return fail(errno);
    state->exclusive = true;
    MakeRaw8N1(t);
    if (::tcsetattr(state->fd, TCSANOW, &t) < 0)
        return fail(errno);
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0)
        return fail(errno);

    state->events = std::move(events);
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (m_state)
        return fail(EBUSY);
    state->deadlineMs = m_writeDeadlineMs;
    state->settleMs = m_settleMs;
    state->settling = m_settleMs > 0;
    state->reading = true;
    state->thread = std::thread(&State::Run, state);
    m_state = std::move(state);
    return true;
}

bool ZAVSerialPort::SetSpeed(int baud, int *osError)
{
    auto fail = [osError](int err) {
        if (osError)
            *osError = err;
        return false;
    };
    std::lock_guard<std::mutex> lock(m_stateLock);
    if (!m_state)
        return fail(EBADF);
    const int fd = m_state->fd;
    termios t{};
    if (::tcgetattr(fd, &t) < 0)
        return fail(errno);
    MakeRaw8N1(t);
    const speed_t code = StandardSpeed(baud);
    if (code != B0) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
        if (::tcsetattr(fd, TCSANOW, &t) < 0)
            return fail(errno);
        return true;
    }
    if (baud <= 0)
        return fail(EINVAL);
    if (::tcsetattr(fd, TCSANOW, &t) < 0)
        return fail(errno);
    const int err = ZAVSerialSetCustomSpeed(fd, baud);
    if (err != 0)
        return fail(err);
    return true;
}

int ZAVSerialPort::Write(const uint8_t *data, int length)
{
    if (!data || length <= 0)
        return 0;
    std::lock_guard<std::mutex> stateLock(m_stateLock);
    if (!m_state || !m_state->reading.load())
        return 0;
    State &s = *m_state;
    {
        std::lock_guard<std::mutex> lock(s.queueLock);
        if (!s.reading.load())
            return 0;
        int done = 0;
        if (s.queue.empty() && !s.writing && !s.settling.load()) {
            // Nothing ahead of it and the line not held: written at once on the caller's thread,
            // which saves waking the I/O thread for the common short frame. What does not fit
            // now goes to the I/O thread, and so does a failure, which that thread meets and
            // reports in turn.
            const ssize_t w = ::write(s.fd, data, static_cast<size_t>(length));
            if (w > 0)
                done = static_cast<int>(w);
        }
        s.accepted += static_cast<uint64_t>(length);
        s.done += static_cast<uint64_t>(done);
        if (done == length)
            return length;
        s.queue.emplace_back(reinterpret_cast<const char *>(data) + done, length - done);
    }
    s.Wake();
    return length;
}

void ZAVSerialPort::Close()
{
    std::shared_ptr<State> state;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        state = std::move(m_state);
    }
    if (!state)
        return;
    state->stop = true;
    state->Wake();
    if (state->thread.joinable()) {
        if (state->thread.get_id() == std::this_thread::get_id())
            state->thread.detach(); // the thread holds the state and closes the descriptor as it ends
        else
            state->thread.join();
    }
    // The descriptor closes with the last holder of the state, after the thread is gone.
}

bool ZAVSerialPort::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state != nullptr;
}

bool ZAVSerialPort::IsReading() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state && m_state->reading.load();
}

void ZAVSerialPort::SetWriteDeadlineMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_writeDeadlineMs = ms;
    if (m_state)
        m_state->deadlineMs = ms;
}

void ZAVSerialPort::SetSettleMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    m_settleMs = ms;
}

bool ZAVSerialPort::IsSettling() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state && m_state->settling.load();
}

uint64_t ZAVSerialPort::AcceptedBytes() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state ? m_state->accepted.load() : 0;
}

uint64_t ZAVSerialPort::DoneBytes() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_state ? m_state->done.load() : UINT64_MAX;
}

bool ZAVSerialPort::IsTerminalName(const QString &name)
{
    return name.startsWith(QLatin1String("/dev/tty")) || name.startsWith(QLatin1String("/dev/pts/"))
        || name.startsWith(QLatin1String("/dev/serial/"));
}
