#include "ZAVTestUtil.h"

#include <ctime>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QThread>

#include <memory>
#include <sys/stat.h>

namespace zavtest {

QString SourceDir() { return QStringLiteral(ZAV_TESTS_SOURCE_DIR); }

QString TempRoot() { return QString::fromLocal8Bit(qgetenv("ZAV_TEST_ROOT")); }

int RunProgram(const QString &program, const QStringList &args, QByteArray *out, QByteArray *err,
               const QByteArray &stdinData, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!stdinData.isEmpty())
        p.write(stdinData);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -2;
    }
    if (out) *out = p.readAllStandardOutput();
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -3;
}

int RunPython(const QString &script, const QStringList &args, QByteArray *out, QByteArray *err,
              const QByteArray &stdinData, int timeoutMs)
{
    QStringList all;
    all << SourceDir() + "/" + script << args;
    return RunProgram(QStringLiteral(ZAV_PYTHON), all, out, err, stdinData, timeoutMs);
}

bool WaitFor(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

namespace {
std::function<int()> &HeldCounter()
{
    static std::function<int()> held;
    return held;
}
} // namespace

void SetWebAnswersHeld(std::function<int()> held) { HeldCounter() = std::move(held); }

int WebAnswersHeld() { return HeldCounter() ? HeldCounter()() : 0; }

bool Flush(QObject *receiver, int timeoutMs)
{
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(receiver, [ran] { *ran = true; }, Qt::QueuedConnection);
    return WaitFor([ran] { return *ran; }, timeoutMs);
}

bool ProcessEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return true;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

qint64 ParentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

int FileMode(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

ScopedTz::ScopedTz(const char *zone) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
{
    qputenv("TZ", zone);
    tzset();
}

ScopedTz::~ScopedTz()
{
    if (m_had)
        qputenv("TZ", m_old);
    else
        qunsetenv("TZ");
    tzset();
}

} // namespace zavtest
