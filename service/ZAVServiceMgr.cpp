#include "ZAVServiceMgr.h"

#include "ExtraAppHolder.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceMgr.h"
#include "ZAVGeneral2View.h"
#include "ZAVGeneralView.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVWebEnvelope.h"
#include "ZAVWebSocketServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

const char kSettings[] = "Service";

} // namespace

ZAVServiceMgr::tagSERVICE_OPTIONS ZAVServiceMgr::ReadOptions()
{
    ZAVAppModel &model = AppModel();
    const QString settings = QString::fromLatin1(kSettings);
    tagSERVICE_OPTIONS options;
    bool ok = false;
    const uint port = model.getSetting(settings, "port").toUInt(&ok);
    options.port = ok && port > 0 && port <= 65535 ? quint16(port) : kDefaultPort;

    // Programs come from the settings only, never from the front end, and run without a shell.
    const QString program = model.getSetting(settings, "browser_program").toString();
    if (!program.isEmpty())
        options.browserProgram = QDir::isAbsolutePath(program)
                                     ? program
                                     : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(program);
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
    m_server.reset();
    // After the views: they may hold on to the plug-ins' device objects.
    ZAVDeviceMgr::StopDiscovery();
}

bool ZAVServiceMgr::StartServ()
{
    return StartServ(ReadOptions());
}

bool ZAVServiceMgr::StartServ(const tagSERVICE_OPTIONS &options)
{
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
    ZAVDeviceMgr::StartDiscovery(m_server.get());

    StartBrowser(options);
    return true;
}

QString ZAVServiceMgr::CheckKeys()
{
    const QStringList missing =
        ZAVKeyStore::Missing({ZAVWebEnvelope::RequestKeyName(), ZAVWebEnvelope::ReplyKeyName()});
    if (missing.isEmpty())
        return QString();
    return QStringLiteral("the keys file %1 lacks %2").arg(ZAVKeyStore::FilePath(), missing.join(QStringLiteral(", ")));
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

void ZAVServiceMgr::OnBrowserFinished(int exitCode)
{
    ZAV_LOG(Info) << QStringLiteral("browser ended with %1").arg(exitCode);
    // Queued: a browser that fails at once reports before the event loop runs, and an exit
    // requested then would be lost.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [exitCode]() { QCoreApplication::exit(exitCode); },
                              Qt::QueuedConnection);
}
