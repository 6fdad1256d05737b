/*
 * Keeps the shared device facts and looks after the firmware cache folder. The folder's path is
 * read from the owner on each call, so a changed path takes effect at once.
 */
#include "ZAVFirmwareServiceAgent.h"

#include "IZAVUpgradeOwner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

ZAVFirmwareServiceAgent::ZAVFirmwareServiceAgent(IZAVUpgradeOwner *owner)
    : QObject(nullptr), owner_(owner)
{
}

ZAVFirmwareServiceAgent::~ZAVFirmwareServiceAgent() = default;

void ZAVFirmwareServiceAgent::SetFetchListDeviceInfo(
    const std::shared_ptr<UpgradeFetchListDeviceInfo> &info)
{
    fetch_list_info_ = info;
}

void ZAVFirmwareServiceAgent::GetReleaseNote(const int &, const QString &, const QString &,
                                             Reply)
{
}

void ZAVFirmwareServiceAgent::SetOfficialServer(const bool &) {}

QString ZAVFirmwareServiceAgent::GetLatestVersion() { return QString(); }

QString ZAVFirmwareServiceAgent::CacheFolder() const
{
    const QString folder = owner_ ? owner_->firm_cache_folder : QString();
    // An empty path means no owner or no folder set, and nothing is created. mkpath also makes
    // missing parents and accepts an existing folder.
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    return folder;
}

void ZAVFirmwareServiceAgent::ClearSigCacheFiles()
{
    const QString folder = owner_ ? owner_->firm_cache_folder : QString();
    if (folder.isEmpty())
        return;
    QDir dir(folder);
    if (!dir.exists())
        return;
    // Matches only files directly in the folder, hidden ones included: "a.sig.cache" goes, "a.sig"
    // stays. The list is complete before the first removal.
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("*.sig.cache")}, QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &entry : entries)
        QFile::remove(entry.absoluteFilePath());
}
