/*
 * Gives the firmware server agents their common ground: running a request as a job of steps,
 * looking after the cache folder, and default behaviour for calls a server has no use for. A
 * request passes its steps and a job slot to RunRequest; the steps write into a shared answer
 * object, and the job's end hands that object to the caller. The slot owns the job, so it must
 * live as long as the request.
 */
#include "ZAVFirmwareServiceAgent.h"

#include "IZAVUpgradeOwner.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"

#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>

ZAVFirmwareServiceAgent::ZAVFirmwareServiceAgent(IZAVUpgradeOwner *owner)
    : QObject(nullptr), owner_(owner)
{
}

ZAVFirmwareServiceAgent::~ZAVFirmwareServiceAgent() = default;

void ZAVFirmwareServiceAgent::RunRequest(QObject *context, std::unique_ptr<ZAVJob> &slot,
                                         std::vector<ZAVSteps::Step> steps, Reply callback,
                                         std::shared_ptr<QJsonObject> answer)
{
    // Must exist before the two lambdas below capture it, as both have to see the same object.
    if (!answer)
        answer = std::make_shared<QJsonObject>();
    // An ended job may still be inside its done callback (the caller asking again from its
    // answer); it touches nothing of itself after the callback, so it may be replaced now.
    slot = std::make_unique<ZAVJob>(context, [callback, answer](const ZAVJob::Result &end) {
        if (end.end == ZAVJob::End::OwnerGone || !callback)
            return;
        callback(end.Succeeded(), *answer);
    });
    ZAVSteps::RunJob(*slot, std::move(steps), context, [answer](const ZAVSteps::Outcome &outcome) {
        // A failure with an empty detail leaves in place whatever the steps had already written.
        if (!outcome.Succeeded() && !outcome.detail.isEmpty())
            *answer = outcome.detail;
    });
}

void ZAVFirmwareServiceAgent::SetFetchListDeviceInfo(
    const std::shared_ptr<UpgradeFetchListDeviceInfo> &info)
{
    fetch_list_info_ = info;
}

void ZAVFirmwareServiceAgent::GetReleaseNote(const int &, const QString &, const QString &, Reply callback)
{
    // An agent whose server keeps no release notes still answers the request, once.
    ZAV_LOG(Info) << "release notes asked of a firmware server that keeps none";
    if (callback)
        callback(false, QJsonObject{{QStringLiteral("ERROR_MESSAGE"), QStringLiteral("this firmware server keeps no release notes")}});
}

void ZAVFirmwareServiceAgent::SetOfficialServer(const bool &) {}

QString ZAVFirmwareServiceAgent::GetLatestVersion() { return QString(); }

QString ZAVFirmwareServiceAgent::CacheFolder() const
{
    // Without an owner or a configured folder the result is empty and nothing is created.
    const QString folder = owner_ ? owner_->firm_cache_folder : QString();
    // Lists and firmware of the user's own devices: the owner's only.
    if (!folder.isEmpty())
        ZAVPrivateFolder::Make(folder);
    return folder;
}

void ZAVFirmwareServiceAgent::ClearSigCacheFiles()
{
    const QString folder = owner_ ? owner_->firm_cache_folder : QString();
    // QDir takes an empty path as the working directory, so going on would delete matching files
    // there.
    if (folder.isEmpty())
        return;
    QDir dir(folder);
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList({QStringLiteral("*.sig.cache")}, QDir::Files | QDir::Hidden, QDir::NoSort);
    for (const QFileInfo &entry : entries)
        QFile::remove(entry.absoluteFilePath());
}

// The first entry of the version decides: if its note is missing or lacks the language, the result
// is empty and later entries are not tried. Versions match without regard to case, so "V01.00"
// finds "v01.00".
QString ZAVFirmwareServiceAgent::PickReleaseNote(const QJsonObject &reply, const QString &version,
                                                 const QString &language)
{
    for (const QJsonValue &item : reply.value(QStringLiteral("data")).toArray()) {
        const QJsonObject entry = item.toObject();
        // An item that is no object converts to an empty one, whose empty version would match an
        // empty request.
        if (!item.isObject() ||
            entry.value(QStringLiteral("product_version")).toString().compare(version, Qt::CaseInsensitive) != 0)
            continue;
        const QJsonValue text = entry.value(QStringLiteral("release_note"));
        if (text.isObject())
            return text.toObject().value(language).toString();
        if (text.isString())
            return text.toString();
        return QString();
    }
    return QString();
}
