/*
 * Tests whether a host answers by running the system's ping and searching its output for a reply
 * line. The asynchronous form ties a QProcess to a shared PingState: output, error text, the end
 * of the program and a time-out all lead to Answer, where the first one wins. The process deletes
 * itself later, from its finished or failed-start handler, and its connections release the state
 * with it. The waiting form does the same on a worker thread without signals, and
 * CheckFtpWhenError only adds logging around the asynchronous one.
 */
#include "ZAVReachability.h"

#include "ZAVClock.h"
#include "ZAVLifeToken.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <memory>

namespace {

const int kPingCount = 10;
const int kPingWaitSeconds = 1;
const int kTraceRouteHops = 5;
// Output kept for the reply-line check: a line split across two reads is still found.
const int kKeptOutputBytes = 65536;

bool HasReplyLine(const QString &text) { return text.contains(QLatin1String("ttl"), Qt::CaseInsensitive); }

// The C locale keeps the program's output in plain ASCII, whatever the user's language.
QProcessEnvironment PlainEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return environment;
}

// Shared by the handlers of one ping. The copies held by the process's connections keep it alive,
// so it goes when the process is deleted, not when the answer is given.
struct PingState
{
    QProcess *process = nullptr;
    bool answered = false;
    QString host;
    QString output;
    std::function<void(bool)> done;
    ZAVTimerService::Id bound = 0;
    ZAVLifeToken life;

    // Several handlers may call this for one ping; only the first call counts. The flag is set
    // before the kill, because the killed program still ends in the finished handler, which must
    // then delete the process without answering again.
    void Answer(bool reachable)
    {
        if (answered)
            return;
        answered = true;
        ZAVTimerService::Instance().Cancel(bound);
        if (process->state() != QProcess::NotRunning)
            process->kill();
        // Moved out before the call, so what the callback captured is released when this call ends
        // and not with the process.
        auto callback = std::move(done);
        if (callback)
            callback(reachable);
    }
    // Keeps the tail of the output, since a reply line can arrive as "tt" in one read and "l=64"
    // in the next.
    void Keep(const QString &text)
    {
        output += text;
        if (output.size() > kKeptOutputBytes)
            output = output.right(kKeptOutputBytes);
    }
};

} // namespace

// Takes IP addresses in the forms QHostAddress reads, else dot-separated labels of 1 to 63
// characters that start and end with a letter or digit, with one closing dot allowed. So
// "ftp-1.local." passes, while "a..b" and "-c" fail; the last would reach ping as an option.
bool IsValidHostName(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(host))
        return true;
    static const QRegularExpression name(QStringLiteral(
        "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return name.match(host).hasMatch();
}

QString PingProgram() { return QStringLiteral("ping"); }

QStringList PingArguments(const QString &host)
{
    return {QStringLiteral("-c"), QString::number(kPingCount), QStringLiteral("-W"), QString::number(kPingWaitSeconds),
            host};
}

bool TraceRouteCommand(const QString &host, QString &program, QStringList &arguments)
{
    if (!IsValidHostName(host))
        return false;
    program = QStringLiteral("traceroute");
    arguments = QStringList{QStringLiteral("-m"), QString::number(kTraceRouteHops), host};
    return true;
}

void IsConnected(const QString &host, std::function<void(bool reachable)> done)
{
    if (!IsValidHostName(host)) {
        ZAV_LOG_AS("IsFTPConnected", Error) << "refused host: " << host.left(64);
        // Answered from the caller's own event loop, never before this call returns.
        QTimer::singleShot(0, [done]() {
            if (done)
                done(false);
        });
        return;
    }
    auto state = std::make_shared<PingState>();
    // Made without a parent: the handlers below delete it with deleteLater, as they still run
    // inside its signals.
    state->process = new QProcess;
    state->host = host;
    state->done = std::move(done);
    QProcess *process = state->process;
    process->setProcessEnvironment(PlainEnvironment());

    // Output not yet read may hold the first reply line, so it is added before judging. The exit
    // code is logged but does not decide. After an earlier answer this handler has only the
    // clean-up left to do.
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                     [state](int exitCode, QProcess::ExitStatus) {
                         ZAV_LOG_AS("IsFtpConnected", Debug) << "ping " << state->host << " finish:";
                         const QString rest = QString::fromUtf8(state->process->readAllStandardOutput());
                         ZAV_LOG_AS("IsFTPConnected", Debug) << rest;
                         state->Keep(rest);
                         if (!state->answered) {
                             const bool reachable = HasReplyLine(state->output);
                             if (!reachable)
                                 ZAV_LOG_AS("IsFTPConnected", Debug) << "ret_code of ping is: " << exitCode;
                             state->Answer(reachable);
                         }
                         state->process->deleteLater();
                     });
    // The first reply settles the question, so a reachable host is reported without waiting for
    // all ten requests.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [state]() {
        ZAV_LOG_AS("IsFtpConnected", Debug) << "ping " << state->host << " output:";
        const QString text = QString::fromUtf8(state->process->readAllStandardOutput());
        ZAV_LOG_AS("FTPConnected", Debug) << text;
        state->Keep(text);
        if (HasReplyLine(state->output))
            state->Answer(true);
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process, [state]() {
        ZAV_LOG_AS("IsFtpConnected", Debug) << "pint " << state->host << " error:";
        ZAV_LOG_AS("IsFTPConnected", Debug) << QString::fromUtf8(state->process->readAllStandardError());
        state->Answer(false);
    });
    // A program that cannot be started emits no finished signal: answer here instead.
    QObject::connect(process, &QProcess::errorOccurred, process, [state](QProcess::ProcessError error) {
        // Other errors, such as the crash that a kill is reported as, are followed by the finished
        // signal, which answers and cleans up.
        if (error != QProcess::FailedToStart)
            return;
        ZAV_LOG_AS("IsFTPConnected", Error) << "ping could not be started: " << state->process->errorString();
        // Reported on the next turn of the loop: start() may be emitting this right now.
        QMetaObject::invokeMethod(
            state->process,
            [state]() {
                state->Answer(false);
                state->process->deleteLater();
            },
            Qt::QueuedConnection);
    });
    // The bound holds the state weakly: the process's own connections keep it alive.
    std::weak_ptr<PingState> weak = state;
    state->bound = ZAVTimerService::Instance().Schedule(kPingBoundMs, process, state->life.Watch(), [weak]() {
        if (auto s = weak.lock()) {
            ZAV_LOG_AS("IsFTPConnected", Debug) << "ping " << s->host << " gave no answer in time";
            s->Answer(false);
        }
    });

    ZAV_LOG_AS("IsFTPConnected", Debug) << PingProgram() << " " << PingArguments(host).join(QLatin1Char(' '));
    // Comes last, because a failed start can be signalled from inside this call and needs its
    // handler and the time-out in place.
    process->start(PingProgram(), PingArguments(host), QIODevice::ReadWrite);
}

bool IsConnected(const QString &host)
{
    // Without an application object there is no main thread to protect, and the ping goes ahead.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        ZAV_LOG_AS("FTPConnected", Error) << "a waiting ping is not run on the main thread";
        return false;
    }
    if (!IsValidHostName(host)) {
        ZAV_LOG_AS("FTPConnected", Error) << "refused host: " << host.left(64);
        return false;
    }
    QProcess process;
    process.setProcessEnvironment(PlainEnvironment());
    ZAV_LOG_AS("IsFTPConnected", Debug) << PingProgram() << " " << PingArguments(host).join(QLatin1Char(' '));
    process.start(PingProgram(), PingArguments(host), QIODevice::ReadWrite);
    if (!process.waitForStarted(int(kPingBoundMs)))
        return false;
    // The start and the run have separate limits of 15 s, and the killed program gets one more
    // second to end: a caller may wait about 31 s. Output from before the kill is still judged, so
    // a host that replied once counts as reachable.
    if (!process.waitForFinished(int(kPingBoundMs))) {
        process.kill();
        process.waitForFinished(1000);
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    ZAV_LOG_AS("FTPConnected", Debug) << output;
    return HasReplyLine(output);
}

// The outcome reaches the log only: done is told nothing of it, and it also runs for a refused
// host.
void CheckFtpWhenError(const QString &host, std::function<void()> done)
{
    ZAV_LOG_AS("FirmRegisterUpgrader", Debug) << "测试 Ftp: " << host;
    IsConnected(host, [host, done](bool reachable) {
        if (reachable)
            ZAV_LOG_AS("FirmRegisterUpgrader", Debug) << "ping 成功 Ftp: " << host;
        else
            ZAV_LOG_AS("FirmRegisterUpgrader", Debug) << "ping 失败 Ftp: " << host;
        if (done)
            done();
    });
}
