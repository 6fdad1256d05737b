#pragma once
#include "FileUploadTaskThread.h"
#include "IFileUploadTask.h"
#include "ZAVLifeToken.h"
#include "ZAVWebFileGetter.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

struct FileUploadResultCode
{
    int32_t code = 0; // 0 success, -110 a local failure
    QString message;
};

// One attempt at uploading one record: credentials from the log service, the pre-confirmation
// at the address they name, the parts through the upload thread, and the confirmation by track
// number. Lives on the main thread; every step reports the record through the update callback.
// A stop ends the attempt at once with one final report (interrupted, when it was uploading):
// the thread gives its request up and nothing it reports afterwards is heard.
// The log service's address and signing key are settings ("log_service_base_url",
// "log_service_sign_key"); the credentials are never logged.
class FileUploadTaskImpl : public QObject, public IFileUploadTask
{
    Q_OBJECT
public:
    explicit FileUploadTaskImpl(const FileUploadItem &item);
    ~FileUploadTaskImpl();

    void StartUpload() override;
    void ReStartUpload() override;
    void StopUpload() override;

    // The credentials request's signature: upper-case hex HMAC-SHA1 over token + rc_sn + file_type.
    static QString RequestSignature(const QByteArray &key, const QString &token);
    // The pre-confirmation address: the template with "${filename}" and "${filesize}" replaced
    // by their percent-encoded values.
    static QString ConfirmAddress(const QString &addressTemplate, const QString &objectKey, int64_t size);

    // For tests: the upload thread, once made.
    std::shared_ptr<FileUploadTaskThread> Thread() const { return m_thread; }

public slots:
    void OnUploadStateProgress(UploadState state, QString message, int progress);
    void OnUploadFinish(QString trackNumber, int fileCount);

private:
    using TokenContinuation = std::function<void(const FileUploadResultCode &, const GetMultiTokenRspData &)>;
    void ReqGetMultiToken(TokenContinuation continuation);
    void ConfirmUploadFileItem(const QString &addressTemplate, const QString &objectKey, int64_t size,
                               std::function<void(bool)> continuation);
    void ConfirmUploadFinish(const QString &trackNumber, int fileCount);
    void OnToken(const FileUploadResultCode &result, const GetMultiTokenRspData &credentials);
    void Fail(const QString &message);

    ZAVWebFileGetter m_getter;
    QString m_baseUrl;
    QByteArray m_signKey;
    std::shared_ptr<FileUploadTaskThread> m_thread;
    // Renewed by each attempt and revoked by a stop: answers of a stopped or earlier attempt
    // continue nothing.
    ZAVLifeToken m_attempt;
};
