/*
 * Runs copies of a dummy program under chosen names, turns their pipe output into clock steps, and
 * collects JSON reports over a local TCP socket. A Dummy owns its process and the read end of its
 * pipe; EventWaiter borrows that descriptor without closing it, so a watched Dummy has to outlive
 * the waits. The constructor consumes the ready line first, which leaves later output for the
 * waiter.
 */
#include "LauncherTestUtil.h"

#include <QFile>
#include <QJsonDocument>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace launchertest {

Dummy::Dummy(const QString &folder, const QString &name, bool ignoreTerm) : m_name(name)
{
    const QString copy = folder + QLatin1Char('/') + name;
    if (!QFile::exists(copy) && !QFile::copy(DummyProgram(), copy))
        return;
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other spawned programs; a stray write end there would
    // hold back the end-of-file the readers rely on.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const QByteArray path = QFile::encodeName(copy);
    const QByteArray name8 = QFile::encodeName(name);
    QByteArray flag("--ignore-term");
    char *argv[] = {const_cast<char *>(name8.constData()), ignoreTerm ? flag.data() : nullptr, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // Stored before the spawn result is checked, so the destructor closes the pipe after a failed
    // spawn too.
    m_out = pipeFds[0];
    if (rc != 0)
        return;
    m_pid = pid;
    // "ready" comes once the SIGTERM handling is set; a blocking read is the barrier.
    char buffer[6] = {};
    size_t got = 0;
    // Asks for six bytes at most, since a read may return fewer and anything beyond the ready line
    // belongs to EventWaiter.
    while (got < sizeof buffer) {
        const ssize_t n = ::read(m_out, buffer + got, sizeof buffer - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    m_ready = got == sizeof buffer && std::memcmp(buffer, "ready\n", sizeof buffer) == 0;
}

Dummy::~Dummy()
{
    // An unreaped child keeps its pid reserved; once reaped, the number may belong to another
    // process and must not be signalled.
    if (m_pid > 0 && !m_reaped) {
        ::kill(pid_t(m_pid), SIGKILL);
        ::waitpid(pid_t(m_pid), nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
}

bool Dummy::Running() const
{
    if (m_pid <= 0 || m_reaped)
        return false;
    return ZAVProcessTable::FindOwnByName(m_name).contains(m_pid);
}

int Dummy::EndSignal()
{
    if (m_pid <= 0)
        return -1;
    // The exit status can be collected just once, so later calls answer from m_status.
    if (!m_reaped) {
        if (::waitpid(pid_t(m_pid), &m_status, WNOHANG) != pid_t(m_pid))
            return -1;
        m_reaped = true;
    }
    return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
}

void EventWaiter::Wait(const std::vector<int> &descriptors, int64_t timeoutMs)
{
    std::vector<pollfd> fds;
    for (int fd : descriptors)
        fds.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : m_notes)
        fds.push_back(pollfd{fd, POLLIN, 0});
    // The poll uses the guard, not timeoutMs, which only says how far the clock may jump.
    const int n = ::poll(fds.data(), fds.size(), kGuardMs);
    if (n <= 0) {
        m_guardHit = true;
        m_now += timeoutMs;
        return;
    }
    bool graceOver = false;
    std::vector<int> open;
    for (size_t i = descriptors.size(); i < fds.size(); ++i) {
        if (fds[i].revents == 0) {
            open.push_back(fds[i].fd);
            continue;
        }
        char buffer[64];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        // Keeping an ended pipe would make every later poll return at once.
        if (got <= 0)
            continue; // the dummy has ended: nothing more to hear from it
        open.push_back(fds[i].fd);
        const QByteArray text(buffer, int(got));
        const int terms = text.count("term\n");
        m_termReports += terms;
        graceOver = graceOver || terms > 0;
    }
    m_notes = open;
    // One step however many reports came: two with a timeout of 500 add 500, while a process end
    // alone adds nothing.
    if (graceOver)
        m_now += timeoutMs;
}

ReportServer::ReportServer()
{
    m_server.listen(QHostAddress::LocalHost, 0);
}

QJsonObject ReportServer::Next()
{
    if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(kGuardMs))
        return QJsonObject();
    QTcpSocket *socket = m_server.nextPendingConnection();
    QByteArray data;
    // Reads until the sender disconnects, so the closing of the connection marks the end of a
    // report.
    while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(kGuardMs))
        data += socket->readAll();
    data += socket->readAll();
    delete socket;
    return QJsonDocument::fromJson(data).object();
}

QString DummyProgram()
{
    return QStringLiteral(ZAV_ENGINE_DUMMY);
}

QString StubService()
{
    return QStringLiteral(ZAV_TESTS_SOURCE_DIR "/launcher/stub_service.py");
}

} // namespace launchertest
