#include "ZAVServiceMgr.h"

#include "ExtraAppHolder.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVDeviceMgr.h"
#include "ZAVLogin.h"
#include "ZAVSafePath.h"
#include "ZAVSoftUpdater.h"
#include "ZAVGeneral2View.h"
#include "ZAVGeneralView.h"
#include "ZAVKeyStore.h"
#include "ZAVLogUiService.h"
#include "ZAVLogView.h"
#include "ZAVLogger.h"
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const char kSettings[] = "Service";

} // namespace

ZAVServiceMgr::tagSERVICE_OPTIONS ZAVServiceMgr::ReadOptions(QString *problem)
{
    ZAVAppModel &model = AppModel();
    const QString settings = QString::fromLatin1(kSettings);
    tagSERVICE_OPTIONS options;
    // Only an absent (or empty) setting means the default: a front end told another port would
    // never find a service that quietly listens on the default one.
    const QString portText = model.getSetting(settings, "port").toString().trimmed();
    if (!portText.isEmpty()) {
        bool ok = false;
        const uint port = portText.toUInt(&ok);
        if (ok && port > 0 && port <= 65535)
            options.port = quint16(port);
        else if (problem)
            *problem = QStringLiteral("the port setting \"%1\" is not a port number from 1 to 65535").arg(portText);
    }

    // Programs come from the settings only, never from the front end, and run without a shell.
    const QString program = model.getSetting(settings, "browser_program").toString();
    if (!program.isEmpty())
        options.browserProgram = QDir::isAbsolutePath(program)
                                     ? program
                                     : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(program);
    options.logWindow = model.getSetting(settings, "log_window").toBool();
    const QVariant arguments = model.getSetting(settings, "browser_arguments");
    if (arguments.isValid())
        options.browserArguments = arguments.toStringList();
    else
        options.browserArguments = QStringList{QCoreApplication::applicationDirPath() + "/frontend", QStringLiteral("release")};
    return options;
}

ZAVServiceMgr::ZAVServiceMgr(QObject *parent)
    : QObject(parent)
{
}

ZAVServiceMgr::~ZAVServiceMgr()
{
    // The browser first: its end must not find a half-destroyed manager.
    if (m_browser)
        disconnect(m_browser.get(), nullptr, this, nullptr);
    m_browser.reset();
    // The server closes the viewer's connection, on which the viewer ends by itself.
    m_server.reset();
    m_logWindow.reset();
    // After the views: they may hold on to the plug-ins' device objects.
    ZAVDeviceMgr::StopDiscovery();
}

bool ZAVServiceMgr::StartServ()
{
    QString problem;
    const tagSERVICE_OPTIONS options = ReadOptions(&problem);
    if (!problem.isEmpty()) {
        m_startError = problem;
        ZAV_LOG(Error) << m_startError;
        return false;
    }
    return StartServ(options);
}

bool ZAVServiceMgr::StartServ(const tagSERVICE_OPTIONS &options)
{
    // A browser that is configured but cannot run would leave a service nobody can reach.
    const QString browserProblem = CheckBrowser(options.browserProgram);
    if (!browserProblem.isEmpty()) {
        m_startError = browserProblem;
        ZAV_LOG(Error) << m_startError;
        return false;
    }
    m_server = std::make_unique<ZAVWebSocketServer>();
    if (!m_server->Listen(options.port)) {
        m_startError = m_server->ListenError();
        ZAV_LOG(Error) << m_startError;
        return false;
    }
    m_server->registHandler(QStringLiteral("/general"), &ZAVGeneralView::Create);
    m_server->registHandler(QStringLiteral("/general2"), &ZAVGeneral2View::Create);

    // Device discovery comes up here, between the routes and the browser: the device manager
    // registers the plug-ins' routes with this server and announces devices to the general views,
    // so it must exist before the front end connects.
    ZAVDeviceMgr *devices = ZAVDeviceMgr::StartDiscovery(m_server.get());
    // Plug-ins hear of every login; each ready device asks whether a newer service exists.
    devices->SetPluginObjectHook([](ZAVDeviceDll *plugin) {
        QObject::connect(ZAVLogin::instance(), &ZAVLogin::LoginReady, plugin, &ZAVDeviceDll::OnLoginReady);
    });
    devices->SetUpdateCheck([](const QString &modelType, const QString &firmwareVersion) {
        ZAVSoftUpdater::instance()->Check(modelType, firmwareVersion);
    });
    // The login loads the stored profile and registers this installation; it logs in again only
    // when the front end asks for the login status.
    ZAVLogin::instance();

    if (options.logWindow)
        StartLogWindow();
    StartBrowser(options);
    return true;
}

QString ZAVServiceMgr::CheckKeys()
{
    const QString path = ZAVKeyStore::FilePath();
    const QStringList names{ZAVWebEnvelope::RequestKeyName(), ZAVWebEnvelope::ReplyKeyName()};
    const QStringList missing = ZAVKeyStore::Missing(names);
    if (!missing.isEmpty()) {
        const QFileInfo file(path);
        if (!file.exists())
            return QStringLiteral("the keys file %1 does not exist").arg(path);
        if (!file.isFile() || !file.isReadable())
            return QStringLiteral("the keys file %1 cannot be read").arg(path);
        return QStringLiteral("the keys file %1 lacks %2").arg(path, missing.join(QStringLiteral(", ")));
    }
    // A key of another length cannot open or seal a single frame: every request would be
    // answered "request key unavailable" by a service that seems to run.
    for (const QString &name : names) {
        const int length = ZAVKeyStore::Key(name).size();
        if (length != ZAVWebEnvelope::kKeyBytes)
            return QStringLiteral("the key %1 in the keys file %2 is %3 bytes long, not %4")
                .arg(name, path, QString::number(length), QString::number(ZAVWebEnvelope::kKeyBytes));
    }
    return QString();
}

QString ZAVServiceMgr::CheckBrowser(const QString &program)
{
    if (program.isEmpty())
        return QString();
    if (HoldsNul(program))
        return QStringLiteral("the browser program %1 holds a NUL character").arg(ShownPath(program));
    const QFileInfo file(program);
    if (!file.exists())
        return QStringLiteral("the browser program %1 does not exist").arg(program);
    if (!file.isFile() || !file.isExecutable())
        return QStringLiteral("the browser program %1 cannot be run: it is not an executable file").arg(program);
    return QString();
}

QString ZAVServiceMgr::StartError() const
{
    return m_startError;
}

ZAVWebSocketServer *ZAVServiceMgr::Server() const
{
    return m_server.get();
}

void ZAVServiceMgr::StartBrowser(const tagSERVICE_OPTIONS &options)
{
    m_browser = std::make_unique<ExtraAppHolder>(options.browserProgram, options.browserStopGraceMs);
    connect(m_browser.get(), &ExtraAppHolder::externalAppFinished, this, &ZAVServiceMgr::OnBrowserFinished);
    // Without a browser the holder logs the missing path and the service serves until it is
    // told to stop.
    m_browser->StartExternalApp(options.browserArguments, QString(), false);
}

void ZAVServiceMgr::StartLogWindow()
{
    // The route first: the feed starts the viewer and waits (a bounded time) for it to connect.
    m_server->registHandler(QStringLiteral("/log"), &ZAVLogView::Create);
    m_logWindow = std::make_unique<ZAVLogUiService>();
    if (!ZAVLogger::IsDebuggerWindowExist())
        ZAVLogger::CreateDebuggerWindow();
}

void ZAVServiceMgr::OnBrowserFinished(int exitCode)
{
    // Not started at all (the system refused to run it): a start-up problem, not a browser's end.
    const QString startProblem = m_browser ? m_browser->StartError() : QString();
    if (!startProblem.isEmpty()) {
        m_startError = QStringLiteral("the browser program %1 cannot be run: %2").arg(m_browser->ProgramPath(), startProblem);
        ZAV_LOG(Error) << m_startError;
        exitCode = 1;
    }
    ZAV_LOG(Info) << QStringLiteral("browser ended with %1").arg(exitCode);
    // Queued: a browser that fails at once reports before the event loop runs, and an exit
    // requested then would be lost.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [exitCode]() { QCoreApplication::exit(exitCode); },
                              Qt::QueuedConnection);
}
