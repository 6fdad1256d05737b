#pragma once
#include "ZAVExport.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVLifeToken.h"
#include "ZAVServerApi.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ZAVJob;

// The firmware service agent of the pack-based device generations. It fetches a product's pack
// list from the firmware server (or, while an upgrade runs, from the cached "pack.list"), then
// every pack's signed configuration in turn, and downloads a pack's module files into memory or
// into the firmware cache folder with their size and MD5 checked against that configuration.
//
// One list fetch or one download runs at a time: both work on cfg_info_list_, so a request that
// comes while either runs is refused with {"ERROR_TYPE_CODE": 4, "ERROR_SUB_CODE": 22}.
//
// Settings (ZAVKeyStore): "firmware_sub_product_key" and "firmware_sub_product_type" (the product
// whose lists are asked with a sub-product type, and that type), "firmware_unsigned_cfg_products"
// (products whose configurations are taken without a signature, "|" between names; empty by
// default, and every use is logged as a warning), "firmware_release_note_alt_product" (the product
// whose release notes of target 1 are asked under the second product id).
class ZAV_EXPORT ZAVFirmServiceAgent2 : public ZAVFirmwareServiceAgent
{
    Q_OBJECT
public:
    // Modules above this size never pass through memory.
    static constexpr uint32_t kBigFileLimit = 200000000;
    // A file whose digest is wrong is fetched again up to this many times.
    static constexpr uint8_t kDigestRetries = 3;
    // The local-file digest reads this much at a time.
    static constexpr int kReadChunk = 40960;
    // Codes of this agent's own failures (type kErrorType).
    static constexpr int kErrorType = 4;
    enum SubCode {
        kVersionNotListed = 1,
        kPackIndexOutside = 2,
        kModuleIndexOutside = 3,
        kSizeMismatch = 7,
        kDigestMismatch = 8,
        kNoLocalPath = 20, // the module's file has no safe place in the cache folder
        kBusy = 22,
    };

    // (done, percent, data, info) of one file: progress (false, 0..100), failure (false, -1,
    // error object), done (true, data or local path, {"size", "md5", "url"}).
    using FileAnswer =
        std::function<void(bool done, int percent, const QByteArray &data, const QJsonObject &info)>;

    explicit ZAVFirmServiceAgent2(IZAVUpgradeOwner *owner);
    ~ZAVFirmServiceAgent2() override;

    void SetServiceUrl(const QString &url) override;
    // Stores the product and fetches its pack list and every pack's configuration; answers
    // (true, {}) with the list in cfg_info_list_, or (false, error with "ERROR_STEP_CODE" 1 for
    // the list, 2 for a configuration).
    void GetConfigInfo(const QString &product, Reply callback) override;
    // Downloads every module file of the pack with that version into its firm_files.
    void GetFirmwareData(const QString &version, Reply callback) override;
    // The release note of a version: (true, {"RELEASE_NOTE" or "release_note": text}).
    void GetReleaseNote(const int &target, const QString &version, const QString &language,
                        Reply callback) override;
    // The firmware-channel flag, sent as "eng".
    void SetOfficialServer(const bool &flag) override;
    // The version text of the pack with the greatest packed version; the first of equals wins.
    QString GetLatestVersion() override;

    // The list itself: the cached file while an upgrade runs, else the server. Answers
    // (true, {"data": entries}) or (false, the server API's error object).
    void GetFirmPackListFile(Reply callback);
    // The configuration of entry index and, through its continuation, of every later entry.
    void GetSingleCfgInfo(int index, Reply callback);
    // The index of the first pack whose version text equals version exactly; -1 when none.
    int FindPackIndex(const QString &version) const;
    // Replaces the whole list with a copy (a refresher restoring a cached answer).
    void SetCfgInfoList(const std::vector<tagFIRM_PACK_CFG_INFO2> &list);

    // One module file of a pack and, through its continuation, every later one.
    void GetSingleFirmData(int packIndex, int moduleIndex, Reply callback);
    // One file from the cache folder or the server, with its size and digest checks.
    void GetFirmwareFile(tagFIRM_PACK_CFG_INFO2 &pack, FirmPackModule &module, FileAnswer continuation,
                         bool big, uint8_t retries);

    // The pack's overall percentage while one module downloads: the module's share at percent
    // plus the finished modules' bytes, in unsigned 64-bit arithmetic and kept in 8 bits. The
    // caller skips it when total is 0.
    static uint8_t OverallProgress(uint64_t moduleSize, int percent, uint64_t downloaded, uint64_t total);

    bool OfficialServer() const { return eng_; }
    uint64_t DownloadedBytes() const { return downloaded_bytes_; }
    // The folder of the cached list and of downloaded files, created when missing.
    QString PackListCachePath() const;

    // The product's pack list in the server's order, filled by GetConfigInfo; the owner, the
    // upgraders and the refreshers read it directly.
    std::vector<tagFIRM_PACK_CFG_INFO2> cfg_info_list_;

private:
    QString DeviceProductName() const;
    bool NewerEvents() const;
    bool IsSubProductDevice() const;
    QString SubProductType() const;
    bool TakesUnsignedCfg() const;

    bool Busy() const;
    // The list, then every pack's configuration: the steps of a list request.
    ZAVSteps::Step PackListStep();
    ZAVSteps::Step ConfigurationsStep();
    void TakePackList(const QJsonObject &reply);

    // Works on copies: the list may change while a file is on its way.
    void FetchFile(const QString &packVersion, const FirmPackModule &module, FileAnswer continuation, bool big,
                   uint8_t retries);
    void CheckFile(const QString &packVersion, const FirmPackModule &module, bool big, uint8_t retries,
                   const FileAnswer &continuation, const QByteArray &data, const QJsonObject &info);
    // The module's file in the cache folder; empty when its name would leave the folder.
    QString LocalPathOf(const FirmPackModule &module) const;
    bool LocalFileMatches(const FirmPackModule &module, const QString &localPath, bool &opened) const;
    void RemoveCachedFile(const QString &path) const;

    ZAVServerApi server_api_;
    bool eng_ = false;
    uint64_t downloaded_bytes_ = 0;

    // The running requests; each answers its caller once, and a request is refused while
    // either runs.
    std::unique_ptr<ZAVJob> list_job_;
    std::unique_ptr<ZAVJob> download_job_;
    ZAVLifeToken life_;
};
