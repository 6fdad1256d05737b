/*
 * Turns a version list fetched from a server into entries, then fills one entry with module images
 * cut from its downloaded package. The list has to be fetched first, because a download finds its
 * address by looking the version text up in the entries. Both requests answer later through
 * guarded callbacks, and a new list may replace the entries in between, so a finished download
 * looks its entry up again rather than keeping an index or reference. Parsing checks the whole
 * package before it appends a module, and a failed check turns into the caller's error answer.
 */
#include "ZAVFirmServiceAgent1.h"

#include "DeviceTypeName.h"
#include "FirmBigPackage.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVChecksum.h"
#include "ZAVLogger.h"
#include "ZAVServerReply.h"
#include "ZAVWebFileGetter.h"

#include <QFile>
#include <QJsonArray>
#include <QUrl>

#include <iomanip>

namespace {

QJsonObject ErrorObject(int type, int subCode)
{
    QJsonObject error;
    error.insert(QStringLiteral("ERROR_TYPE_CODE"), type);
    error.insert(QStringLiteral("ERROR_SUB_CODE"), subCode);
    return error;
}

// One header test that failed: the user's text (none for some tests) and the service log's.
bool Reject(const char *userText, const char *logText)
{
    // The user's page gets a line only when there is text for it, while the service log gets one
    // for each rejection. The fixed false result lets a check log and leave in one return
    // statement.
    if (userText)
        ZAV_LOG_PAGE("upgrade", UiError) << userText;
    ZAV_LOG(Error) << logText;
    return false;
}

void LogModule(const FirmModuleData &module, uint32_t size)
{
    const QString line = QStringLiteral("%1, %2 Size: %3 Hash: %4 ENC: %5")
                             .arg(DeviceTypeDisplayName(module.module.type))
                             .arg(module.kind)
                             .arg(size, 8)
                             .arg(QString::fromLatin1(module.digest.toHex()))
                             .arg(module.encrypted ? 1 : 0, 5);
    ZAV_LOG_PAGE("upgrade", Debug) << line;
    ZAV_LOG(Info) << line;
}

} // namespace

ZAVFirmServiceAgent1::ZAVFirmServiceAgent1(IZAVUpgradeOwner *owner) : ZAVFirmwareServiceAgent(owner)
{
    const QString listUrl = ZAVServerReply::KeyedBaseUrl("firmware_version_list_url");
    // An empty setting leaves the server object's own address untouched.
    if (!listUrl.isEmpty())
        server_api_.SetBaseUrl(listUrl);
}

ZAVFirmServiceAgent1::~ZAVFirmServiceAgent1() = default;

void ZAVFirmServiceAgent1::SetServiceUrl(const QString &url) { server_api_.SetBaseUrl(url); }

void ZAVFirmServiceAgent1::GetConfigInfo(const QString &key, Reply done)
{
    // The guard drops the answer once the agent is gone, which is what makes capturing this
    // possible.
    server_api_.RequestUrl(key, life_.Watch().Guard([this, done](bool ok, const QJsonObject &result) {
        if (!ok) {
            QJsonObject error = result;
            error.insert(QStringLiteral("ERROR_STEP_CODE"), 1);
            if (done)
                done(false, error);
            return;
        }
        // Clearing waits for a successful answer. From here on, earlier indices and references
        // into the entries no longer hold.
        version_entries_.clear();
        for (const QJsonValue &item : result.value(QStringLiteral("data")).toArray()) {
            // Items that are not objects are skipped. A missing or non-array "data" reads as an
            // empty array, so the request then succeeds with no entries.
            if (!item.isObject())
                continue;
            tagFIRM_PACK_CFG_INFO1 entry;
            entry.FromJson(item.toObject());
            version_entries_.push_back(std::move(entry));
        }
        if (done)
            done(true, QJsonObject());
    }));
}

int ZAVFirmServiceAgent1::FindModuleFirmIndex(const QString &version) const
{
    for (size_t i = 0; i < version_entries_.size(); ++i) {
        if (version_entries_[i].version.text == version)
            return int(i);
    }
    return -1;
}

void ZAVFirmServiceAgent1::GetFirmwareData(const QString &version, Reply done)
{
    const int index = FindModuleFirmIndex(version);
    if (index < 0) {
        ZAV_LOG(Error) << "no version entry " << version;
        if (done)
            done(false, ErrorObject(4, 1));
        return;
    }
    // Starting from 0 means a first report of 0 percent counts as unchanged and sends no event.
    download_progress_ = 0;
    tagFIRM_PACK_CFG_INFO1 &entry = version_entries_[size_t(index)];
    // The old images go before the request starts, so a failed download leaves the entry without
    // images.
    entry.module_firmwares.clear();
    // The address and version text are copied because the callback outlives this reference to the
    // entry.
    const QString url = entry.url;
    const QString versionText = entry.version.text;
    ZAV_LOG_PAGE("upgrade", Debug) << "下载固件url = " << ZAVWebFileGetter::LoggableUrl(QUrl::fromUserInput(url));

    const bool useCache = owner_ && owner_->use_cache;
    // The cache choice is captured too, so a failed check acts on the choice this request was made
    // with, even if the owner's flag has changed since.
    server_api_.DownloadFile(url, useCache, life_.Watch().Guard([this, done, url, versionText, useCache](
                                                bool finished, int progress, const QByteArray &bytes,
                                                const QJsonObject &error) {
        if (!finished) {
            // Failure must be tested before the narrowing below, which would turn -1 into 255.
            if (progress == -1) {
                if (done)
                    done(false, error);
                return;
            }
            const auto percent = static_cast<uint8_t>(progress);
            // Repeated reports of the same percentage are dropped, so the owner gets an event only
            // when the number changes.
            if (percent == download_progress_)
                return;
            download_progress_ = percent;
            if (owner_) {
                QJsonObject event;
                event.insert(QStringLiteral("EVENT"), QStringLiteral("download_package_progress"));
                event.insert(QStringLiteral("PACKAGE_VERSION"), versionText);
                event.insert(QStringLiteral("PROGRESS"), progress);
                owner_->PushData(event);
            }
            return;
        }
        // A list fetched during the download may have replaced the entry: take the package only
        // into an entry that still names this version and this address.
        const int at = FindModuleFirmIndex(versionText);
        if (at < 0 || version_entries_[size_t(at)].url != url) {
            ZAV_LOG(Error) << "version entry " << versionText << " replaced during its download";
            if (done)
                done(false, ErrorObject(4, 1));
            return;
        }
        tagFIRM_PACK_CFG_INFO1 &target = version_entries_[size_t(at)];
        // A second download of the same version may have finished first: never add twice.
        target.module_firmwares.clear();
        if (ParserFirmData(target, bytes)) {
            if (done)
                done(true, QJsonObject());
            return;
        }
        // A broken package left in the cache could be served again on the next attempt.
        if (useCache)
            DropCachedPackage(url);
        QJsonObject failure = error;
        failure.insert(QStringLiteral("ERROR_TYPE_CODE"), 2);
        failure.insert(QStringLiteral("ERROR_SUB_CODE"), 0);
        if (done)
            done(false, failure);
    }));
}

void ZAVFirmServiceAgent1::DropCachedPackage(const QString &url)
{
    const QString name = ZAVWebFileGetter::CacheNameOf(QUrl::fromUserInput(url));
    // With an empty name the path would be the cache folder itself.
    if (!name.isEmpty())
        QFile::remove(ZAVWebFileGetter::SmallFileCacheFolder() + QLatin1Char('/') + name);
}

bool ZAVFirmServiceAgent1::ParserFirmData(tagFIRM_PACK_CFG_INFO1 &entry, const QByteArray &package)
{
    ZAV_LOG_PAGE("upgrade", UiInfo)
        << "*******************************解析固件大包(ParserFirmData)**************************************";

    // The order of the checks matters: the fixed fields are read first, the module count then
    // gives the expected header length, and the package must be at least that long before the CRC
    // runs over those bytes.
    FirmBigPackageHeader header;
    if (!FirmBigPackageHeader::Read(package, header))
        return Reject("下载的固件包小于包头大小", "data size to small");
    if (header.magic != FirmBigPackageHeader::kMagic)
        return Reject(nullptr, "invalid file header");
    if (header.manufacturer != QByteArrayLiteral("ZAV"))
        return Reject("固件包头解析错误，manufacture不是ZAV", "manufacture is not ZAV");
    const uint32_t headerLength = FirmBigPackageHeader::LengthFor(header.module_count);
    if (header.header_length != headerLength)
        return Reject("固件包头解析错误,包头大小错误", "length or version error!");
    if (uint32_t(package.size()) < headerLength)
        return Reject("固件包头解析错误,包头大小错误", "package shorter than its header");
    const auto *bytes = reinterpret_cast<const uint8_t *>(package.constData());
    if (!VerifyVectorCrc16(bytes, headerLength))
        return Reject("固件包头解析错误，包头CRC16校验错误", "file head checksum fail");

    // Every module must lie inside the package before any is taken.
    std::vector<FirmBigPackageModuleEntry> modules(header.module_count);
    for (size_t i = 0; i < modules.size(); ++i) {
        FirmBigPackageModuleEntry &m = modules[i];
        FirmBigPackageModuleEntry::Read(package, FirmBigPackageHeader::kFixedSize + FirmBigPackageModuleEntry::kSize * i,
                                        m);
        // The sum is made in 64 bits so that it cannot wrap. Offset 0xFFFFFFF0 with size 0x20
        // gives 0x100000010 and is rejected, whereas a 32-bit sum would give 0x10 and pass.
        if (uint64_t(m.data_offset) + m.data_size > uint64_t(package.size()))
            return Reject("固件包模块数据超出固件包大小", "module data out of package");
    }

    for (const FirmBigPackageModuleEntry &m : modules) {
        FirmModuleData data;
        data.data = package.mid(int(m.data_offset), int(m.data_size));
        data.kind = m.kind;
        // One number carries both parts: the low five bits are the first argument and the bits
        // above them the second. For example, 0x65 gives 5 and 3.
        data.module = MODULE_ID(m.module & 0x1F, m.module >> 5);
        data.digest = QByteArray(reinterpret_cast<const char *>(m.second_digest.data()), int(m.second_digest.size()));
        // Differing digests mark the module as encrypted, and the second one is kept as its
        // digest.
        data.encrypted = m.first_digest != m.second_digest;
        LogModule(data, m.data_size);
        // Modules are appended in package order to whatever the entry already holds, so the caller
        // clears the list first.
        entry.module_firmwares.push_back(std::move(data));
    }
    return true;
}
