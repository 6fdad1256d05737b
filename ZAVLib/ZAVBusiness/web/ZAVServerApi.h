#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

#include "ZAVWebFileGetter.h"

// (ok, result): the result of a scheme on success, an error object otherwise.
using ServerReplyCallback = std::function<void(bool ok, const QJsonObject &result)>;
// (ok, progress, data, info): progress calls have ok false and 0..100; the end has progress -1.
using FileReplyCallback = std::function<void(bool ok, int progress, const QByteArray &data, const QJsonObject &info)>;
// (ok, body, error): the raw answer of a request whose body the caller reads itself.
using RawBodyCallback = std::function<void(bool ok, const QByteArray &body, const QJsonObject &error)>;
// (ok, progress, error): upload progress has ok false and 0..100; the end has progress -1.
using PutDataCallback = std::function<void(bool ok, int progress, const QJsonObject &error)>;
using WhiteListCallback = std::function<void(bool inList)>;

class QHttpMultiPart;

// The client of the cloud API: each request builds its address, query and headers, goes out
// through the object's own getter, and reaches its caller through one reply scheme. The base
// address and the signing secret are deployment settings ("cloud_api_base_url",
// "cloud_api_sign_secret"), never compiled in and never logged. Requests still outstanding
// when the object is destroyed never call back.
class ZAV_EXPORT ZAVServerApi : public QObject
{
    Q_OBJECT
public:
    ZAVServerApi();
    ~ZAVServerApi() override;
    ZAVServerApi(const ZAVServerApi &) = delete;
    ZAVServerApi &operator=(const ZAVServerApi &) = delete;

    // Points every later request at another server (a firmware agent's own address).
    void SetBaseUrl(const QString &url) { baseUrl = url; }
    const QString &BaseUrl() const { return baseUrl; }

    // Firmware package list of a product.
    void ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                              const QString &subProductType, bool eng, const QString &role, const QString &country,
                              ServerReplyCallback callback);
    // The same with the device facts sent as headers.
    void ApiGetfileGetallfile(const QString &productId, const QString &token, const QString &account,
                              const QString &subProductType, bool eng, const QString &role, const QString &country,
                              const QString &aircraftSn, const QString &gogglesSn, const QString &rcSn,
                              const QString &batterySn, const QString &aircraftVersion, const QString &gogglesVersion,
                              const QString &rcVersion, const QString &batteryVersion, bool forceUpdate,
                              const QString &appVersion, ServerReplyCallback callback);
    // The package list with release notes in a language.
    void ApiGetfileReleaseNote(const QString &productId, const QString &token, const QString &language,
                               const QString &productVersion, const QString &account, bool eng, const QString &role,
                               ServerReplyCallback callback);
    void ApiGetfileGetallfileBasic(const QString &productId, const QString &token, const QString &account,
                                   const QString &subProductType, bool eng, ServerReplyCallback callback);
    // Download information of one firmware configuration, handed on as the raw body.
    void ApiGetfileDownload(const QString &productVersion, const QString &productId, const QString &token,
                            const QString &device, const QString &account, const QString &subProductType, bool eng,
                            RawBodyCallback callback);
    // The firmware file itself, into memory or into folder/fileName.
    void ApiGetfileFirmware(const QString &moduleVersion, const QString &productVersion, const QString &moduleId,
                            const QString &token, const QString &productId, const QString &fileName,
                            const QString &account, FileReplyCallback callback, const QString &cacheFolder,
                            bool toFile, int32_t expectedSize);

    // Other cloud requests. The gated ones read the user's options at the call: "improve_plan",
    // or "account" and then "sn"; a refused request sends nothing and answers at once with
    // false (the white list) or {"ERROR_TYPE_CODE": 4, "ERROR_SUB_CODE": 12}.
    void ApiCalibrationInfo(const QString &recordInfo, const QString &token, ServerReplyCallback callback);
    void ApiFirmwareUpgradeLog(const QByteArray &logPack, const QByteArray &userId, const QByteArray &product,
                               const QByteArray &firmwareVersion, const QByteArray &serialNumber,
                               const QByteArray &appType, const QByteArray &appVersion, ServerReplyCallback callback);
    void ApiGeoip(ServerReplyCallback callback);
    // Registers this installation; "sign" is the lower-case hex HMAC-SHA1 under the request key
    // of app_version + app_name + device_sn + os_platform.
    void ApiV2RegisterDevice(const QString &appVersion, const QString &appName, const QString &deviceSn,
                             const QString &osPlatform, const QString &osVersion, const QString &apiVersion,
                             const QString &lang, ServerReplyCallback callback);
    void ApiUserServerLocation(const QString &token, ServerReplyCallback callback);
    void ApiUserType(const QString &data, const QString &token, ServerReplyCallback callback);
    void ApiFlysafeIsVerified(const QString &userToken, const QString &serialNumber, const QString &token,
                              ServerReplyCallback callback);
    void IsUserInVisionWhiteList(const QString &data, WhiteListCallback callback);
    // Flight records of goggles, signed under the setting "flyrecord_sign_key".
    void ApiGoggleFlyrecordIsUploaded(const QByteArray &file, const QByteArray &userToken, ServerReplyCallback callback);
    void ApiGoggleFlyrecordUpload(const QByteArray &file, const QByteArray &userToken, const QString &fileName,
                                  ServerReplyCallback callback);
    // A file through the small-file cache.
    void DownloadFile(const QString &url, bool useCache, FileReplyCallback callback);
    // The base address's own answer, with the list under key as "data".
    void RequestUrl(const QString &key, ServerReplyCallback callback);
    void PutData(const QString &url, const QByteArray &bytes, PutDataCallback callback);

    // Appends a text part: Content-Disposition form-data; name="<name>", no Content-Type.
    static void AddFormDataPart(const QString &name, const QByteArray &value, QHttpMultiPart *body);
    // The upgrade log's file name for a local time: yyyy_MM_dd@HH_mm_ss_upgrade.pack.
    static QString UpgradeLogFileName(const QDateTime &localTime);
    static bool ImprovePlanAllowed();
    static bool AccountAndSerialAllowed();

    // The signature of a request: MD5 of the secret followed by the signed values, as 32
    // lower-case hexadecimal digits.
    QString Signature(const QStringList &signedValues) const;

    // Reply schemes: each turns the getter's (code, json, body) into its caller's result.
    static WebReplyCallback ObjectScheme(ServerReplyCallback callback);
    static WebReplyCallback StatusScheme(ServerReplyCallback callback);
    static WebReplyCallback ListWithCodeScheme(ServerReplyCallback callback);
    static WebReplyCallback PlainListScheme(ServerReplyCallback callback);
    static WebReplyCallback KeyedListScheme(const QString &key, ServerReplyCallback callback);
    static WebReplyCallback RawBodyScheme(RawBodyCallback callback);
    static WebReplyCallback WhiteListScheme(WhiteListCallback callback);
    static WebReplyCallback UploadStateScheme(ServerReplyCallback callback);
    static WebReplyCallback DownloadScheme(FileReplyCallback callback);
    static WebReplyCallback PutScheme(PutDataCallback callback);
    static QJsonObject ErrorObject(int type, int subCode);

private:
    std::unique_ptr<ZAVWebFileGetter> getter;
    QString baseUrl;
    QString signSecret;
};
