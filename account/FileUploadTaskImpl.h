#pragma once
#include "FileUploadTaskThread.h"
#include "IFileUploadTask.h"
#include "ZAVJob.h"
#include "ZAVSteps.h"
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

// One attempt at uploading one record, a job of four steps: credentials from the log service, the
// pre-confirmation at the address they name, the parts through the upload thread, and the
// confirmation by track number. Lives on the main thread; every step reports the record through
// the update callback, and the job's one end gives the record its final state (finished, failed
// with the failing step's message, or, for a stop, interrupted when it was uploading): the
// thread gives its request up and nothing of the attempt is heard afterwards. A new attempt
// replaces the one before, which then ends unheard.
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

private:
    // What the steps of one attempt hand on to each other.
    struct Attempt
    {
        GetMultiTokenRspData credentials;
        QString trackNumber;
        int fileCount = 0;
        bool told = false; // the thread reported the attempt's final state itself
    };
    using TokenContinuation = std::function<void(const FileUploadResultCode &, const GetMultiTokenRspData &)>;
    void ReqGetMultiToken(TokenContinuation continuation);
    void ConfirmUploadFileItem(const QString &addressTemplate, const QString &objectKey, int64_t size,
                               std::function<void(bool)> continuation);
    // The confirmation by track number: next hears Ok, or the failure with its message.
    void ConfirmUploadFinish(const QString &trackNumber, int fileCount, ZAVSteps::Next next);
    void OnToken(const FileUploadResultCode &result, const GetMultiTokenRspData &credentials,
                 const std::shared_ptr<Attempt> &attempt, const ZAVSteps::Next &next);
    void StartParts(const std::shared_ptr<Attempt> &attempt, const ZAVSteps::Next &next);
    void OnAttemptEnd(const ZAVJob::Result &end, const std::shared_ptr<Attempt> &attempt);

    ZAVWebFileGetter m_getter;
    QString m_baseUrl;
    QByteArray m_signKey;
    std::shared_ptr<FileUploadTaskThread> m_thread;
    // The attempt under way: its end (or its replacement) makes every answer of it continue
    // nothing.
    std::unique_ptr<ZAVJob> m_job;
};
