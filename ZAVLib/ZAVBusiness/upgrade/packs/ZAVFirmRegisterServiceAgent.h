#pragma once
#include "FirmPackKey.h"
#include "ZAVExport.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVLifeToken.h"
#include "tagFIRM_PACK_CFG_INFO2.h"
#include "tagVERSION.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

class ZAVServerApi;

// The firmware service agent of the register generation. Several devices are served at once
// (the connected one and the devices registered behind it), each under its own FirmPackKey: a
// device's firmware at one of four firmware servers and in one release state. For a key the agent
// fetches the pack list and the signed configuration of every listed pack into its configuration
// cache, downloads a pack's module files into the firmware cache folder (reusing a file that still
// matches the configuration), and reads configurations of a firmware package unpacked on disk.
//
// A configuration read of a key (its list, then every listed configuration) and a firmware
// download of a version (one step per module) are jobs of steps: several run at once, for several
// keys, and each answers its callback exactly once; an agent that goes ends them unanswered.
//
// The virtual requests of the agent interface are not used in this generation: they drop their
// callbacks. Everything runs on the main thread; each request answers its callback exactly once.
class ZAV_EXPORT ZAVFirmRegisterServiceAgent : public ZAVFirmwareServiceAgent
{
    Q_OBJECT
public:
    // Configurations of one key, ordered by the packed version number alone (unsigned).
    struct VersionLess
    {
        bool operator()(const tagVERSION &a, const tagVERSION &b) const { return a.packed < b.packed; }
    };
    using CfgInfoMap = std::map<tagVERSION, std::shared_ptr<tagFIRM_PACK_CFG_INFO2>, VersionLess>;
    // (done, percent, bytes, data, reply): progress has done false and percent 0..100; a failure
    // has percent -1 and the error in reply; the end gives the module's size and the downloaded
    // bytes (or, in big-file mode, the path of the finished file); data is empty for a cached file.
    using FileCallback =
        std::function<void(bool, int, uint64_t, const QByteArray &, const QJsonObject &)>;
    using CountryCallback = std::function<void(const QString &)>;
    using UnzipCallback = std::function<void(bool, int)>;

    static constexpr int kServerCount = 4;
    // Modules above this size are always downloaded to a file rather than into memory.
    static constexpr uint32_t kBigFileSize = 180000000;
    // A cached file is checked in chunks of this size, never read whole.
    static constexpr qint64 kCheckChunk = 1048576;
    // Unpack results of our own; the others are the extractor's.
    static constexpr int kUnzipNoFolder = -55;
    static constexpr int kUnzipBusy = -56;

    // Builds the four firmware servers from their settings ("firm_register_server_url_0" to
    // "_3"). The owner's firmware cache folder is the owner's to point.
    explicit ZAVFirmRegisterServiceAgent(IZAVUpgradeOwner *owner);
    ~ZAVFirmRegisterServiceAgent() override;

    // Server 0 only.
    void SetServiceUrl(const QString &baseUrl) override;
    void GetConfigInfo(const QString &product, Reply callback) override;
    void GetFirmwareData(const QString &version, Reply callback) override;
    void GetReleaseNote(const int &device, const QString &version, const QString &language,
                        Reply callback) override;
    void SetOfficialServer(const bool &official) override;
    bool IsOfficialServer() const { return official_server_; }

    // ---- pack lists and configurations
    // The key's pack list: (true, {"data": [pack entries]}) or (false, the server's error).
    void GetFirmPackListFile(const FirmPackKey &key, const QString &subProductType, Reply callback);
    // Rebuilds the key's configuration cache from its pack list and the configuration of every
    // listed pack; (true, {}) once every configuration has answered (the ones that failed are left
    // out), (false, the server's error) when the list failed.
    void GetProductConfigInfo(const FirmPackKey &key, const QString &subProductType, Reply callback);
    // Downloads, checks and reads the configuration of one listed pack of the key.
    void GetSingleCfgInfo(const FirmPackKey &key, const tagVERSION &version, Reply callback);
    // The caller's country code by address from the key's server, upper case; empty on failure.
    void GetCountryCode(const FirmPackKey &key, CountryCallback callback);
    bool FindCfgInfo(const FirmPackKey &key, CfgInfoMap &out) const;
    // (false, null) when the version, or the key, is not cached.
    std::pair<bool, std::shared_ptr<tagFIRM_PACK_CFG_INFO2>> FindVersionCfgInfo(const FirmPackKey &key,
                                                                              uint32_t version) const;
    // Where a file of the key's pack version lies: in the owner's cache folder under the MD5 of
    // the key, the version and the file name.
    QString GetCacheFilePath(const FirmPackKey &key, const QString &version, const QString &fileName) const;
    // Where a file of a package unpacked on disk lies: its plain name in the package's folder;
    // empty when the name is not a plain file name. A run from a package names its own folder:
    // nothing of the agent or its owner points there.
    static QString GetPackageFilePath(const QString &packageFolder, const QString &fileName);

    // ---- firmware files
    // Every module file of a cached pack version into the cache folder, one after another;
    // (true, {}) when all are there, (false, error) at the first failure.
    void GetProductFirmwareData(const FirmPackKey &key, const QString &version, Reply callback);
    void GetFirmwareFile(const FirmPackKey &key, const tagVERSION &version, unsigned index,
                         FileCallback callback, bool bigFile);
    // {"release_note": text} or {"RELEASE_NOTE": text} after the device's answer style.
    void GetProductReleaseNote(const FirmPackKey &key, const QString &version, const QString &language,
                               Reply callback);
    // Removes the cache folder when it is empty; files in it stay.
    void RemoveCacheDir();

    // ---- local firmware packages
    // Unpacks the package into folder: (false, percent) while it runs, then (true, 0) or
    // (false, negative code). Entries that would leave the folder are never written.
    void UnzipFirmPack(const QString &zipPath, const QString &folder, UnzipCallback callback);
    // The key's cache then holds exactly the one configuration read from the file, with one
    // firmware file record per module. Answers before it returns.
    void GetLocalCfgInfoOffline(const FirmPackKey &key, const tagVERSION &version, const QString &path,
                                Reply callback);
    // The same with the file "<package folder><device>.cfg.sig" (the folder ends with its "/").
    void GetSingleCfgInfoOffline(const FirmPackKey &key, const tagVERSION &version, const QString &packageFolder,
                                 Reply callback);
    // The version a signed configuration file declares; "00.00.00.00" when it cannot be read.
    tagVERSION GetVersionFromLocalCfgOffline(const QString &path);

private:
    ZAVServerApi *Server(int index) const;
    QString CacheFolderText() const;
    bool BigFileMode(const FirmPackModule &module) const;
    // Answers on a later turn of the event loop, unless the agent is gone by then.
    void Later(std::function<void()> fn);
    void SendPackListRequest(const FirmPackKey &key, const QString &subProductType, const QString &country,
                             bool countryVariant, Reply callback);
    void OnPackListReply(const FirmPackKey &key, bool ok, const QJsonObject &reply, const Reply &callback);
    void LoadLocalCfg(const FirmPackKey &key, const tagVERSION &version, const QString &path,
                      const Reply &callback);
    static FirmFileData FileRecordOf(const FirmPackModule &module, bool bigFile);
    // Runs a request as a job of steps: callback hears (success, answer) once; a failing step
    // leaves its answer in answer.
    void RunRequest(std::vector<ZAVSteps::Step> steps, Reply callback, std::shared_ptr<QJsonObject> answer);
    // The module of a download step: into the cache, then next; count sums the bytes so far.
    void FetchModule(const FirmPackKey &key, const tagVERSION &version, unsigned index,
                     const std::shared_ptr<uint64_t> &count, const std::shared_ptr<QJsonObject> &answer,
                     ZAVSteps::Next next);

    std::map<int, std::unique_ptr<ZAVServerApi>> servers_;
    std::map<FirmPackKey, CfgInfoMap> cfg_cache_;
    bool official_server_ = false;
    // The requests under way; ended ones go when the next one starts, or with the agent.
    std::map<uint64_t, std::unique_ptr<ZAVJob>> jobs_;
    uint64_t next_job_ = 0;
    ZAVLifeToken life_;
};
