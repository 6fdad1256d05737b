#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

#include "ZAVWebFileGetter.h"

// (ok, code, text): the calibration file's address, or what went wrong, with the getter's code.
using CalibrationUrlCallback = std::function<void(bool ok, int code, const QString &text)>;
// (ok, text): the questionnaire's address, or the service's message (empty for other failures).
using QuizUrlCallback = std::function<void(bool ok, const QString &text)>;
// (finished, progress, result): progress calls have finished false and 0..100; the end has -1
// and the getter's success object ("size", "md5", "url": the stored file) or error object.
using CalibrationFileCallback = std::function<void(bool finished, int progress, const QJsonObject &result)>;

// The client of the calibration service (the download address of a camera's calibration file,
// signed with HMAC-SHA256 and "X-Wk-" headers) and of the questionnaire service. Base addresses
// ("calibration_base_url", "questionnaire_base_url"), the secret id ("calibration_secret_id")
// and the signing key ("calibration_sign_key") are settings, never logged. Requests still
// outstanding when the object is destroyed never call back.
class ZAV_EXPORT ZAVCalibrationServerApi
{
public:
    ZAVCalibrationServerApi();
    ~ZAVCalibrationServerApi();
    ZAVCalibrationServerApi(const ZAVCalibrationServerApi &) = delete;
    ZAVCalibrationServerApi &operator=(const ZAVCalibrationServerApi &) = delete;

    // A serial number other than letters, digits, "_" and "-" is refused without a request.
    void GetCalibrationFileUrl(const QString &serialNumber, CalibrationUrlCallback callback);
    void GetQuizUrl(const QString &deviceId, int activationTime, int productType, int appType,
                    QuizUrlCallback callback);
    // Resumable download into folder/fileName, no size known in advance.
    void DownloadCalibrationFile(const QString &url, const QString &fileName, const QString &folder,
                                 CalibrationFileCallback callback);

    // Letters, digits, "_" and "-" only: a serial number that is safe in a file name and a URL.
    static bool IsSafeSerialNumber(const QString &serialNumber);
    // The raw headers of a signed request for this serial number, timestamp and nonce.
    static ZAVWebFileGetter::RawHeaders SignedHeaders(const QString &serialNumber, const QString &timestamp,
                                                      const QString &nonce);
    static WebReplyCallback CalibrationUrlScheme(CalibrationUrlCallback callback);
    static WebReplyCallback QuizUrlScheme(QuizUrlCallback callback);

private:
    std::unique_ptr<ZAVWebFileGetter> getter;
    QString calibrationBaseUrl;
    QString questionnaireBaseUrl;
};

// The current time as decimal whole seconds since the epoch (ZAVClock's wall time).
ZAV_EXPORT QString MakeUnixTimestampText();
// A decimal number from 1 to 99999 from the system's random generator.
ZAV_EXPORT QString MakeCalibrationNonce();
// The text that the calibration request's signature covers.
ZAV_EXPORT QString BuildCalibrationSignString(const QString &serialNumber, const QString &timestamp,
                                              const QString &nonce);
