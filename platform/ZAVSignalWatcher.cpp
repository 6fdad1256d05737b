/*
 * Carries SIGTERM and SIGINT out of signal context through a non-blocking pipe held in file-level
 * state, since a handler has no object to work on. The constructor creates the pipe and notifier
 * before installing the handlers, and OnPipeReadable turns each byte into one sigTerminate. The
 * destructor undoes this in reverse.
 */
#include "ZAVSignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kWatchedSignals[] = {SIGTERM, SIGINT};

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[2];

void OnSignal(int signo)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe already holds a pending request; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t n = write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

ZAVSignalWatcher::ZAVSignalWatcher(QObject *parent)
    : QObject(parent)
{
    // A second watcher stays inert: without a notifier, its destructor leaves the first one's pipe
    // and handlers alone.
    if (g_pipe[0] >= 0)
        return;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &ZAVSignalWatcher::OnPipeReadable);

    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_active = true;
    // sigaction stands left of &&, so SIGINT is still hooked when SIGTERM fails.
    for (size_t i = 0; i < std::size(kWatchedSignals); ++i)
        m_active = sigaction(kWatchedSignals[i], &action, &g_previous[i]) == 0 && m_active;
}

ZAVSignalWatcher::~ZAVSignalWatcher()
{
    if (!m_notifier)
        return;
    // Handlers go first, so that OnSignal cannot write to a closed descriptor.
    for (size_t i = 0; i < std::size(kWatchedSignals); ++i)
        sigaction(kWatchedSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

bool ZAVSignalWatcher::IsActive() const
{
    return m_active;
}

void ZAVSignalWatcher::OnPipeReadable()
{
    unsigned char byte = 0;
    // O_NONBLOCK ends this loop once the pipe is empty.
    while (read(g_pipe[0], &byte, 1) == 1)
        emit sigTerminate(int(byte));
}
