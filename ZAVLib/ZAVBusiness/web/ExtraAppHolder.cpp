#include "ExtraAppHolder.h"

#include "ZAVChildProcess.h"
#include "ZAVLogger.h"
#include "ZAVProcessTable.h"

#include <QCoreApplication>

#include <QFileInfo>
#include <QPointer>

namespace {

constexpr int kStopWaitMs = 30000;

// The held program dies with its holder's process: a front end without its service is of no use
// and would hold the port's peer and the user's screen. It leads a process group of its own, so
// that what it starts itself (a browser's renderers and helpers) is ended with it.
class HeldProcess : public QProcess
{
public:
    explicit HeldProcess(QObject *parent) : QProcess(parent), m_parentPid(QCoreApplication::applicationPid()) {}

protected:
    void setupChildProcess() override
    {
        ZAVChildProcess::LeadOwnGroup();
        ZAVChildProcess::DieWithParent(m_parentPid);
    }

private:
    const qint64 m_parentPid;
};

} // namespace

ExtraAppHolder::ExtraAppHolder(const QString &programPath, int stopGraceMs)
    : QObject(nullptr), programPath(programPath), stopGraceMs(stopGraceMs)
{
}

ExtraAppHolder::~ExtraAppHolder()
{
    StopAndWait();
}

void ExtraAppHolder::StartExternalApp(const QStringList &arguments, const QString &workingDirectory, bool captureOutput)
{
    const QFileInfo program(programPath);
    if (!program.exists()) {
        ZAV_LOG(Debug) << QStringLiteral("app path don't exist: %1").arg(programPath);
        return;
    }

    process = new HeldProcess(this);
    const QString folder = workingDirectory.isEmpty() ? program.absolutePath() : workingDirectory;
    process->setWorkingDirectory(folder);
    if (captureOutput) {
        connect(process, &QProcess::readyReadStandardOutput, this, &ExtraAppHolder::OnStandardOutput);
        connect(process, &QProcess::readyReadStandardError, this, &ExtraAppHolder::OnStandardError);
    } else {
        // Output nobody reads would fill the pipe and stall the program once it is full.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
    }
    connect(process, SIGNAL(started()), this, SLOT(externAppStarted()));
    connect(process, SIGNAL(finished(int, QProcess::ExitStatus)), this, SLOT(externAppFinish(int, QProcess::ExitStatus)));
    // A program that cannot be started never finishes; without this its holder would wait forever.
    connect(process, &QProcess::errorOccurred, this, &ExtraAppHolder::OnProcessError);

    ZAV_LOG(Debug) << QStringLiteral("[%1] %2").arg(folder, program.fileName());
    process->start(programPath, arguments, QIODevice::ReadWrite);
    // The program leads its own group from before its exec on: the group carries its process id.
    groupId = process->processId();
}

void ExtraAppHolder::StopExternalApp()
{
    StopAndWait();
}

bool ExtraAppHolder::IsRunning() const
{
    return process != nullptr;
}

void ExtraAppHolder::StopAndWait()
{
    if (!process)
        return;
    // The finish handler clears the hold while waitForFinished runs.
    QPointer<QProcess> held = process;
    const qint64 group = groupId;
    groupId = 0;
    // The whole group is asked first (a browser saves its state and closes its windows on
    // SIGTERM) and killed after the grace.
    if (group > 0 && ZAVProcessTable::TerminateGroup(group, stopGraceMs) > 0) {
        if (held && held->state() != QProcess::NotRunning)
            held->waitForFinished(kStopWaitMs);
        return;
    }
    // Not found as a group (it could not lead one): the program alone.
    held->terminate();
    if (held && held->state() != QProcess::NotRunning && !held->waitForFinished(stopGraceMs) && held
        && held->state() != QProcess::NotRunning) {
        ZAV_LOG(Warning) << programPath << " did not end within " << stopGraceMs << " ms, killed";
        held->kill();
        held->waitForFinished(kStopWaitMs);
    }
}

void ExtraAppHolder::EndLeftovers()
{
    // Now, while they still hold the group's number: later it could be another program's.
    const qint64 group = groupId;
    groupId = 0;
    if (group > 0 && ZAVProcessTable::TerminateGroup(group, stopGraceMs) > 0)
        ZAV_LOG(Info) << programPath << " left processes behind; ended them";
}

QString ExtraAppHolder::TakeCompleteLines(QString &buffer, const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QString();
    const QString text = QString::fromLocal8Bit(bytes);
    const int lastFeed = text.lastIndexOf('\n');
    if (lastFeed < 0) {
        buffer += text;
        return QString();
    }
    QString complete = buffer + text.left(lastFeed + 1);
    buffer = text.mid(lastFeed + 1);
    return complete;
}

void ExtraAppHolder::CollectProcessOutput(QString &buffer, const QByteArray &bytes)
{
    const QString complete = TakeCompleteLines(buffer, bytes);
    if (!complete.isEmpty())
        ZAVLogger::DirectWrite(complete);
}

void ExtraAppHolder::OnStandardOutput()
{
    if (auto *source = qobject_cast<QProcess *>(sender()))
        CollectProcessOutput(stdoutLines, source->readAllStandardOutput());
}

void ExtraAppHolder::OnStandardError()
{
    if (auto *source = qobject_cast<QProcess *>(sender()))
        CollectProcessOutput(stderrLines, source->readAllStandardError());
}

void ExtraAppHolder::FlushHeldLines()
{
    if (!stderrLines.isEmpty()) {
        ZAVLogger::DirectWrite(stderrLines);
        stderrLines.clear();
    }
    if (!stdoutLines.isEmpty()) {
        ZAVLogger::DirectWrite(stdoutLines);
        stdoutLines.clear();
    }
}

void ExtraAppHolder::externAppFinish(int exitCode, QProcess::ExitStatus exitStatus)
{
    auto *finished = qobject_cast<QProcess *>(sender());
    if (!finished)
        return;
    if (finished == process) {
        process = nullptr;
        EndLeftovers();
    }
    exitCode = finished->exitCode();
    FlushHeldLines();
    const bool normal = exitStatus == QProcess::NormalExit;
    ZAV_LOG(Info) << programPath << " " << exitCode << (normal ? " Normal" : " Crash");
    emit externalAppFinished(normal ? exitCode : -1);
    finished->deleteLater();
}

void ExtraAppHolder::externAppStarted()
{
    emit externalAppStarted();
}

void ExtraAppHolder::OnProcessError(QProcess::ProcessError error)
{
    auto *failed = qobject_cast<QProcess *>(sender());
    if (!failed || error != QProcess::FailedToStart)
        return;
    if (failed == process) {
        process = nullptr;
        groupId = 0;
    }
    startError = failed->errorString();
    ZAV_LOG(Error) << programPath << " failed to start: " << startError;
    emit externalAppFinished(-1);
    failed->deleteLater();
}
