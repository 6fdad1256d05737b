#pragma once
#include "ZAVExport.h"
#include "ZAVFirmwareServiceAgent.h"
#include "ZAVLifeToken.h"
#include "ZAVServerApi.h"
#include "tagFIRM_PACK_CFG_INFO1.h"

#include <QByteArray>
#include <QString>

#include <vector>

// The firmware service agent of the first device generation. It fetches a product's version
// list (one JSON document, the list under a key the caller names) and downloads the big package
// of one version, which it checks (header length, magic, manufacturer, header CRC16, and that
// every module lies inside the package) before it cuts the package into module images. Nothing
// of a package that fails a check is handed on, and a cached copy of it is removed.
//
// The version entries are read in place by the first-generation refreshers (which may append
// module items to them) and by the whole-device upgrader after a download.
class ZAV_EXPORT ZAVFirmServiceAgent1 : public ZAVFirmwareServiceAgent
{
    Q_OBJECT
public:
    explicit ZAVFirmServiceAgent1(IZAVUpgradeOwner *owner);
    ~ZAVFirmServiceAgent1() override;

    // The version-list address; until it is set, the setting "firmware_version_list_url".
    void SetServiceUrl(const QString &url) override;
    // Fetches the version list and replaces the entries with the array under key: (true, {}).
    // A failure keeps the old entries and answers the request's error with "ERROR_STEP_CODE" 1.
    void GetConfigInfo(const QString &key, Reply done) override;
    // Downloads and checks the big package of version, filling that entry's module images.
    // Progress goes to the front end as "download_package_progress".
    void GetFirmwareData(const QString &version, Reply done) override;

    // Index of the first entry whose version text is version; -1 when none is.
    int FindModuleFirmIndex(const QString &version) const;
    // Checks the package header and appends the package's modules to the entry's module images;
    // false (and nothing appended) when a check fails.
    static bool ParserFirmData(tagFIRM_PACK_CFG_INFO1 &entry, const QByteArray &package);

    std::vector<tagFIRM_PACK_CFG_INFO1> &VersionEntries() { return version_entries_; }
    const std::vector<tagFIRM_PACK_CFG_INFO1> &VersionEntries() const { return version_entries_; }
    const ZAVServerApi &ServerApi() const { return server_api_; }

private:
    // Forgets the small-file cache's copy of a package that failed its checks.
    static void DropCachedPackage(const QString &url);

    ZAVServerApi server_api_;
    std::vector<tagFIRM_PACK_CFG_INFO1> version_entries_;
    // Last, so that it dies first: the server's answers are dropped before the members go.
    ZAVLifeToken life_;
};
