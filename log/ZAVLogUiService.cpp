/*
 * Runs the viewer process and turns log items and page commands into JSON texts sent out as
 * signals. The constructor registers the object in the one static pointer, connects the process
 * signals, starts the viewer and waits in a local event loop until RemoteUIConnect is called or
 * the time runs out. Static callers reach the live object through that pointer under the shared
 * lock. The destructor goes the other way: it unregisters, cuts the process signals, then kills
 * the viewer.
 */
#include "ZAVLogUiService.h"

#include "ZAVLifeToken.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRecursiveMutex>

namespace {

// Guards the one service pointer: lines reach Log from the entry's drain thread too, and a
// service must not be used while it is being destroyed. Recursive, because a receiver of Out
// may itself write a log line on the same thread.
QRecursiveMutex g_instanceLock;
ZAVLogUiService *g_instance = nullptr;

QString Indented(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

} // namespace

ZAVLogUiService::ZAVLogUiService(QObject *parent) : ZAVLogUiService(Options(), parent)
{
}

ZAVLogUiService::ZAVLogUiService(const Options &options, QObject *parent)
    : QObject(parent), m_options(options)
{
    {
        // Registered before Init, so lines written while the viewer starts already find the
        // service. The lock is released first, because Init may wait for connectWaitMs and would
        // hold up other threads that log.
        QMutexLocker lock(&g_instanceLock);
        g_instance = this;
    }
    Init();
}

ZAVLogUiService::~ZAVLogUiService()
{
    {
        QMutexLocker lock(&g_instanceLock);
        // Taking the lock waits for a SendIfExists still running. The test leaves a newer service
        // registered if one has replaced this one.
        if (g_instance == this)
            g_instance = nullptr;
    }
    // Killing the viewer must not count as a crash that starts it again.
    disconnect(&process, nullptr, this, nullptr);
    Clear();
}

ZAVLogUiService *ZAVLogUiService::Ptr()
{
    QMutexLocker lock(&g_instanceLock);
    return g_instance;
}

ZAVLogUiService &ZAVLogUiService::Ref()
{
    return *Ptr();
}

QString ZAVLogUiService::ViewerProgramName()
{
    return QStringLiteral("ZAVLogWin");
}

bool ZAVLogUiService::Exists()
{
    return Ptr() != nullptr;
}

bool ZAVLogUiService::SendIfExists(const ZAVLogItem &item)
{
    QMutexLocker lock(&g_instanceLock);
    if (!g_instance)
        return false;
    // Still under the lock, so the destructor cannot get past its first step until Log and the
    // directly connected receivers of Out are done.
    g_instance->Log(item);
    return true;
}

void ZAVLogUiService::Init()
{
    // Signals first, so that an error reported while the process starts is not missed.
    BindSignal();
    StartUiProc();
    WaitUiConnect();
}

void ZAVLogUiService::BindSignal()
{
    connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ZAVLogUiService::ProcEnd);
    connect(&process, &QProcess::errorOccurred, this, &ZAVLogUiService::ProcError);
}

void ZAVLogUiService::StartUiProc()
{
    const QString workPath = m_options.viewerDir.isEmpty() ? QCoreApplication::applicationDirPath()
                                                           : m_options.viewerDir;
    const QString execPath = workPath + QLatin1Char('/') + ViewerProgramName();
    process.setWorkingDirectory(workPath);
    // The path is passed apart from the empty argument list, so a folder with spaces stays whole.
    // The start is asynchronous: a failure arrives in ProcError.
    process.start(execPath, QStringList(), QIODevice::ReadWrite);
    ZAV_LOG(Info)
        << "StartUiProc | workPath: " << workPath << " |execPath: " << execPath;
}

void ZAVLogUiService::WaitUiConnect()
{
    QEventLoop loop;
    connect(this, &ZAVLogUiService::RemoteUIStarted, &loop, &QEventLoop::quit);
    // The wait is measured on the process clock; the loop is its timer's context, so a timer
    // that outlives the wait never runs.
    ZAVLifeToken waiting;
    const ZAVTimerService::Id timer = ZAVTimerService::Instance().Schedule(
        m_options.connectWaitMs, &loop, waiting.Watch(), [wait = &loop]() { wait->quit(); });
    // Ends on the connection or the timer, whichever comes first, and construction goes on either
    // way. User input is held back meanwhile.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    ZAVTimerService::Instance().Cancel(timer);
}

void ZAVLogUiService::Clear()
{
    // Acts on the process; the overload that takes a page only sends an event.
    process.kill();
    process.waitForFinished(m_options.killWaitMs);
}

void ZAVLogUiService::ProcEnd(int exitCode, QProcess::ExitStatus exitStatus)
{
    ZAV_LOG(Warning)
        << " ProcEnd  | err: " << exitCode << "| status: " << int(exitStatus)
        << " process status:" << int(process.state());
    // A normal exit, whatever its code, leaves the viewer closed. The restart does not wait for a
    // connection, so this slot runs no nested loop.
    if (exitStatus == QProcess::CrashExit) {
        Clear();
        StartUiProc();
    }
}

void ZAVLogUiService::ProcError(QProcess::ProcessError error)
{
    ZAV_LOG(Error)
        << " ProcError  | err: " << int(error);
}

void ZAVLogUiService::Log(const ZAVLogItem &item)
{
    // QJsonObject sorts its keys, so the text starts with CONTENT whatever the order of the
    // inserts; a receiver has to read by key.
    QJsonObject event;
    event.insert(QStringLiteral("EVENT"), QStringLiteral("output"));
    event.insert(QStringLiteral("PAGE"), item.page);
    event.insert(QStringLiteral("LEVEL"), item.level);
    event.insert(QStringLiteral("TAGS"), QJsonArray::fromStringList(item.tags));
    event.insert(QStringLiteral("CONTENT"), item.content);
    event.insert(QStringLiteral("EXT_OP"), item.ext_op);
    emit Out(Indented(event));
}

void ZAVLogUiService::Emit(const QString &eventName, const QString &page)
{
    QJsonObject event;
    event.insert(QStringLiteral("EVENT"), eventName);
    event.insert(QStringLiteral("PAGE"), page);
    emit Out(Indented(event));
}

void ZAVLogUiService::Show(const QString &page) { Emit(QStringLiteral("show"), page); }
void ZAVLogUiService::Hide(const QString &page) { Emit(QStringLiteral("hide"), page); }
void ZAVLogUiService::Clear(const QString &page) { Emit(QStringLiteral("clear"), page); }
void ZAVLogUiService::Close(const QString &page) { Emit(QStringLiteral("close"), page); }

void ZAVLogUiService::RemoteUIConnect()
{
    emit RemoteUIStarted();
}
