/*
 * Holds what the exporters that fetch over FTP share: host, port and account, the file getter and
 * the directory mounter. Each connection setter stores its value and passes it to the getter at
 * once. Mounters for kinds 1 and 3 come from one process-wide factory, which must be installed
 * before SetDirMounter is called.
 */
#include "ZAVFtpDataExporter.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"

#include <mutex>

namespace {
std::mutex g_factoryLock;
ZAVFtpDataExporter::MounterFactory &Factory()
{
    // Built on the first call, so an installer that runs during static initialization does not
    // depend on initialization order.
    static ZAVFtpDataExporter::MounterFactory factory;
    return factory;
}
} // namespace

void ZAVFtpDataExporter::SetMounterFactory(MounterFactory factory)
{
    std::lock_guard<std::mutex> lock(g_factoryLock);
    Factory() = std::move(factory);
}

ZAVFtpDataExporter::ZAVFtpDataExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVDataExporterInterface(std::move(attribute)),
      m_mounter(std::make_shared<ZAVDirMounterEmpty>()),
      // Owned by this shared pointer alone (no Qt parent), so that it is deleted exactly once.
      m_getter(std::make_shared<ZAVFtpFileGetter>()),
      m_host(QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("export_ftp_host"))))
{
}

ZAVFtpDataExporter::~ZAVFtpDataExporter() = default;

void ZAVFtpDataExporter::SetHost(const QString &host)
{
    m_host = host;
    m_getter->SetHost(host);
}

void ZAVFtpDataExporter::SetPort(int port)
{
    m_port = uint32_t(port);
    m_getter->SetPort(port);
}

void ZAVFtpDataExporter::SetUserAndPassword(const QString &user, const QString &password)
{
    m_user = user;
    m_password = password;
    m_getter->SetUserAndPassword(user, password);
}

void ZAVFtpDataExporter::SetDirMounter(int kind)
{
    std::shared_ptr<ZAVDirMounter> mounter;
    if (kind == 1 || kind == 3) {
        MounterFactory factory;
        {
            // The lock covers only the copy. The factory runs after its release, so it may itself
            // call SetMounterFactory without a deadlock.
            std::lock_guard<std::mutex> lock(g_factoryLock);
            factory = Factory();
        }
        if (factory)
            mounter = factory(kind, m_attribute);
    }
    if (!mounter) {
        if (kind != 0)
            ZAV_LOG(Debug) << "warning: set an unknow DirMounter set, default set as DirMounterEmpty";
        mounter = std::make_shared<ZAVDirMounterEmpty>();
    }
    m_mounter = std::move(mounter);
}
