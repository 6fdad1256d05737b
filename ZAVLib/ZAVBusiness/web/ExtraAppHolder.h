#pragma once
#include "ZAVExport.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// Holds one external program (the browser front end, a tool): starts it, optionally copies its
// console output into the log line by line, and reports when it has started and how it ended.
// Lives on the thread that created it.
class ZAV_EXPORT ExtraAppHolder : public QObject
{
    Q_OBJECT
public:
    // How long a program asked to end (SIGTERM) has before it is killed.
    static constexpr int kDefaultStopGraceMs = 5000;

    explicit ExtraAppHolder(const QString &programPath, int stopGraceMs = kDefaultStopGraceMs);
    // Stops a program still held as StopExternalApp does (its end is reported as usual).
    ~ExtraAppHolder() override;

    // Returns at once. A missing program is logged and reported by nothing else. The working
    // folder is workingDirectory, or the program's own folder when that is empty. A program that
    // cannot be started is reported as ended with -1.
    void StartExternalApp(const QStringList &arguments, const QString &workingDirectory, bool captureOutput);
    // Asks the held program and every process it started to end (SIGTERM to its process group),
    // kills what is still there after the grace period, and waits up to 30 s more for the
    // program. What a program that ends on its own leaves running is ended the same way then.
    // Held programs also die with the process that holds them, however it ends.
    void StopExternalApp();
    bool IsRunning() const;
    // Why the program could not be started (the system's words), empty when it started or was
    // never asked to.
    QString StartError() const { return startError; }
    QString ProgramPath() const { return programPath; }

    // The line rule of captured output: appends the decoded bytes to the held partial line and
    // returns everything up to and including the last line feed (empty when there is none); the
    // rest stays in buffer for the next chunk.
    static QString TakeCompleteLines(QString &buffer, const QByteArray &bytes);

signals:
    void externalAppFinished(int exitCode);
    void externalAppStarted();

public slots:
    void externAppFinish(int exitCode, QProcess::ExitStatus exitStatus);
    void externAppStarted();

private slots:
    void OnStandardOutput();
    void OnStandardError();
    void OnProcessError(QProcess::ProcessError error);

private:
    void CollectProcessOutput(QString &buffer, const QByteArray &bytes);
    void FlushHeldLines();
    void StopAndWait();
    // Ends what the held program started and left running when it ended itself.
    void EndLeftovers();

    QString stderrLines;
    QString stdoutLines;
    QProcess *process = nullptr;
    QString programPath;
    QString startError;
    // Process group of the held program (its own process id), 0 when none is known.
    qint64 groupId = 0;
    int stopGraceMs;
};
