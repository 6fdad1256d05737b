#pragma once
#include "ZAVExport.h"
#include "ZAVWebFileGetter.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

// (finished, progress, info): progress reports have finished false and 0..100; a failure has
// finished false and progress -1 with the error object; the end has finished true, progress -1
// and {"size", "md5", "url"}.
using PkgDownloadCallback = std::function<void(bool finished, int progress, const QJsonObject &info)>;
using UpgradeCheckCallback = std::function<void(bool ok, const QJsonObject &answer)>;

// The client of the update server, whose https base address is the setting
// "update_server_base_url". Every request ends in exactly one final callback.
class ZAV_EXPORT ZAVUpgradeServerApi
{
public:
    ZAVUpgradeServerApi();
    ~ZAVUpgradeServerApi();
    ZAVUpgradeServerApi(const ZAVUpgradeServerApi &) = delete;
    ZAVUpgradeServerApi &operator=(const ZAVUpgradeServerApi &) = delete;

    void ApiV3UpgradeVelmar(const QString &product, const QString &platform, const QString &version,
                            const QString &modelType, const QString &firmwareVersion, UpgradeCheckCallback callback);
    // Downloads url (https only) into folder/fileName through a ".cache" file.
    void DownloadPkgFile(const QString &url, const QString &fileName, const QString &folder,
                         PkgDownloadCallback callback);

    static WebReplyCallback OnUpgradeVelmarReply(UpgradeCheckCallback callback);
    static bool IsHttps(const QString &address);

private:
    void FailLater(std::function<void()> fail);

    std::unique_ptr<ZAVWebFileGetter> m_getter;
    QString m_baseUrl;
};
