/*
 * Takes one record through an upload attempt: it fetches temporary credentials, announces the
 * object, hands the file to a worker thread and confirms the result by track number. StartUpload
 * lines these up as steps of a job, and each step calls next when it has its answer. What one step
 * learns reaches the later ones through a shared Attempt: steps 2 and 3 read the credentials, step
 * 4 the track number and file count, so the order matters. OnAttemptEnd then turns the job's
 * result into the record's closing state.
 */
#include "FileUploadTaskImpl.h"

#include "ZAVAppModel.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>

namespace {

// This value and kRcSn go both into the signed text and into the request body, so the two places
// cannot drift apart.
const QString kFileType = QStringLiteral("fdpLog");
const QString kRcSn = QStringLiteral("iu156");
const QString kNetworkError = QStringLiteral("network error,request failed!");
const QString kNullResult = QStringLiteral("prase ret data, ret msg nullptr!");

bool IsHttps(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

// A key that is missing or not a string becomes an empty string, with no error here. An empty
// success_action_redirect, for example, ends the attempt later, at the https check of
// ConfirmUploadFileItem.
GetMultiTokenRspData CredentialsOf(const QJsonObject &data)
{
    auto text = [&data](const char *key) { return data.value(QLatin1String(key)).toString(); };
    GetMultiTokenRspData cred;
    cred.provider = text("provider");
    cred.access_id = text("access_id");
    cred.access_secret = text("access_secret");
    cred.security_token = text("security_token");
    cred.expiration = text("expiration");
    cred.bucket = text("bucket");
    cred.host = text("host");
    cred.region = text("region");
    cred.file_store_dir = text("file_store_dir");
    cred.track_number = text("track_number");
    cred.success_action_redirect = text("success_action_redirect");
    cred.callback_host = text("callback_host");
    cred.callback_url = text("callback_url");
    return cred;
}

} // namespace

// Address and signing key are read once, here; a restart of the same task goes on using these
// values.
FileUploadTaskImpl::FileUploadTaskImpl(const FileUploadItem &item)
    : QObject(nullptr), IFileUploadTask(item),
      m_baseUrl(QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("log_service_base_url")))),
      m_signKey(ZAVKeyStore::Key(QStringLiteral("log_service_sign_key")))
{
}

// Dropping the job first silences the worker's reports. m_thread goes after this body, and if this
// was its last holder, its destructor waits for the worker, so deleting a task in mid-upload can
// block for a moment.
FileUploadTaskImpl::~FileUploadTaskImpl()
{
    // An attempt still under way ends unheard.
    m_job.reset();
}

QString FileUploadTaskImpl::RequestSignature(const QByteArray &key, const QString &token)
{
    // The three parts are joined without a separator: the token "abc" gives the signed text
    // "abciu156fdpLog". The order is part of the signature.
    return HmacSha1Hex(key, (token + kRcSn + kFileType).toLocal8Bit()).toUpper();
}

QString FileUploadTaskImpl::ConfirmAddress(const QString &addressTemplate, const QString &objectKey, int64_t size)
{
    // A file name may hold "&", "#", "?" or spaces: substituted raw they would change the address.
    QString address = addressTemplate;
    // The slash is encoded too: "logs/a b.zip" becomes "logs%2Fa%20b.zip". As "$", "{" and "}" are
    // also encoded, a file name that contains "${filesize}" is not touched by the next
    // replacement.
    address.replace(QStringLiteral("${filename}"), QString::fromLatin1(QUrl::toPercentEncoding(objectKey)));
    address.replace(QStringLiteral("${filesize}"), QString::number(size));
    return address;
}

void FileUploadTaskImpl::StartUpload()
{
    // Shared, because the callbacks of this attempt hold it and may outlive the job that started
    // them.
    auto attempt = std::make_shared<Attempt>();
    // The attempt before, if any, ends unheard here: what it still brings continues nothing.
    m_job = std::make_unique<ZAVJob>(this, [this, attempt](const ZAVJob::Result &end) { OnAttemptEnd(end, attempt); });
    // m_thread is looked up when the stop comes, not now, because this attempt's thread is not
    // made until step 3. A stop during a first attempt's credentials request finds none.
    m_job->SetOnStop([this] {
        if (m_thread)
            m_thread->StopWork();
    });
    // Set before the steps run: a step can fail at once, and its final state must not be
    // overwritten by this one. The cancel branch of OnAttemptEnd also relies on finding Uploading
    // here.
    SetUploadState(Uploading);
    SetUploadProgress(2);
    NotifyUpdate();
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, attempt](Next next) {
                         ReqGetMultiToken([this, attempt, next](const FileUploadResultCode &result,
                                                                const GetMultiTokenRspData &cred) {
                             OnToken(result, cred, attempt, next);
                         });
                     }});
    steps.push_back({2, [this, attempt](Next next) {
                         const GetMultiTokenRspData &cred = attempt->credentials;
                         // Must be built just as FileUploadTaskThread::StartUploadFile builds its
                         // key, or the object announced here is not the one uploaded. Nothing is
                         // put between the two parts: "logs/" and "a.zip" give "logs/a.zip".
                         const QString objectKey = cred.file_store_dir + QFileInfo(m_item.file_path).fileName();
                         // A missing file gives size 0 and is not refused here; the worker fails
                         // it when it tries to open it.
                         const int64_t size = QFileInfo(m_item.file_path).size();
                         ConfirmUploadFileItem(cred.success_action_redirect, objectKey, size, [this, next](bool accepted) {
                             if (!accepted) {
                                 next(ZAVSteps::Answer::Fail(
                                     0, QStringLiteral("upload failed, failed to redirect, confirm upload file item")));
                                 return;
                             }
                             SetUploadMessage(QStringLiteral("success to redirect,confirm upload file item"));
                             // Equal to FileUploadTaskThread::kHandOverProgress, which the worker
                             // reports for failures before its first part. Change the two
                             // together, or the progress jumps.
                             SetUploadProgress(8);
                             NotifyUpdate();
                             next(ZAVSteps::Answer::Ok());
                         });
                     }});
    steps.push_back({3, [this, attempt](Next next) { StartParts(attempt, next); }});
    // The track number and count are read when the step runs; at this point they are still empty
    // and are filled in by the worker's finish signal.
    steps.push_back({4, [this, attempt](Next next) {
                         ConfirmUploadFinish(attempt->trackNumber, attempt->fileCount, next);
                     }});
    ZAVSteps::RunJob(*m_job, std::move(steps), this);
}

void FileUploadTaskImpl::OnAttemptEnd(const ZAVJob::Result &end, const std::shared_ptr<Attempt> &attempt)
{
    switch (end.end) {
    case ZAVJob::End::Success:
        SetUploadState(UploadFinish);
        SetUploadMessage(QStringLiteral("Upload success!"));
        SetUploadProgress(100);
        NotifyUpdate();
        return;
    case ZAVJob::End::OwnerGone:
        return;
    case ZAVJob::End::Cancelled:
        // The record's final state is the one set here, whatever the thread still reports.
        if (m_item.upload_state == Uploading) {
            // The check for Uploading keeps a state that is already final, such as a failure, from
            // being turned into an interruption.
            SetUploadState(UploadInterrupted);
            SetUploadMessage(QStringLiteral("Process exit, Upload file task has been interrupted!"));
            NotifyUpdate();
        }
        return;
    default:
        // The worker's own report has already been written to the record. Since StartParts passes
        // every final state on as a failure, going on here would turn a reported UploadInterrupted
        // into UploadFailed and notify twice.
        if (attempt->told)
            return;
        // Progress stays where the attempt got to: a refused pre-confirmation leaves it at 5.
        SetUploadState(UploadFailed);
        SetUploadMessage(end.message);
        NotifyUpdate();
        return;
    }
}

// Nothing is resumed: new credentials are fetched and every part is sent again. upload_time is not
// changed here, so a caller that wants a new time must set it beforehand.
void FileUploadTaskImpl::ReStartUpload()
{
    StartUpload();
}

void FileUploadTaskImpl::ReqGetMultiToken(TokenContinuation continuation)
{
    // Read anew for each request, so a restart uses the token of that moment.
    const QString token = AppModel().valueAt("user_token");
    // Keys without a value are sent as empty strings rather than left out; the upload time, drone
    // type and case id are the ones filled in.
    QJsonObject common{{"logType", ""},   {"batterySn", ""},  {"rcProductSn", ""},
                       {"chargeSn", ""},  {"uploadTime", double(m_item.upload_time)},
                       {"droneType", kRcSn}, {"droneSn", ""}, {"smpTrackNum", ""},
                       {"uploadMode", ""}, {"region", ""},    {"chargeType", ""},
                       {"batteryType", ""}, {"caseId", m_item.case_id}};
    // The signature covers the same token, rc_sn and file_type that are sent beside it, so
    // changing one of these fields means changing the signed text as well.
    const QJsonObject request{{"token", token},
                              {"file_type", kFileType},
                              {"rc_sn", kRcSn},
                              {"common_info", common},
                              {"signature", RequestSignature(m_signKey, token)}};
    // Binds the answer to the job of this attempt: once that job has ended or been replaced,
    // calling finish continues nothing.
    auto finish = m_job->Watch().Guard(std::move(continuation));
    // Checked before the request is sent, because the body carries the user's token.
    if (!IsHttps(m_baseUrl)) {
        ZAV_LOG(Error) << "the log service address is not an https address";
        finish(FileUploadResultCode{-110, kNetworkError}, GetMultiTokenRspData());
        return;
    }
    m_getter.wPostEx(m_baseUrl + "/api/log/sts_token_multi", {}, QJsonDocument(request).toJson(QJsonDocument::Compact),
                     [finish](int status, const QJsonObject &, const QByteArray &body) mutable {
                         // A status below kCode_Success is not treated as an answer; the step
                         // stays open for a later call.
                         if (status < ZAVWebFileGetter::kCode_Success)
                             return;
                         // A time-out or an empty answer ends the attempt as a failed request
                         // instead of leaving the record uploading for ever.
                         if (status != ZAVWebFileGetter::kCode_Success || body.isEmpty()) {
                             ZAV_LOG(Error) << kNetworkError.toStdString();
                             finish(FileUploadResultCode{-110, kNetworkError}, GetMultiTokenRspData());
                             return;
                         }
                         QJsonObject reply;
                         QString parseError;
                         if (!ParseJsonObject(body, reply, parseError)) {
                             const QString text =
                                 QStringLiteral("prase ret data, not a valid json, ret msg::%1").arg(parseError);
                             ZAV_LOG(Error) << text.toStdString();
                             finish(FileUploadResultCode{-110, text}, GetMultiTokenRspData());
                             return;
                         }
                         const QJsonObject result = reply.value(QLatin1String("result")).toObject();
                         // A missing result, one that is not an object and an empty one all end up
                         // here. Without this check the code below would read as 0 and the reply
                         // would pass for a success.
                         if (result.isEmpty()) {
                             ZAV_LOG(Error) << kNullResult.toStdString();
                             finish(FileUploadResultCode{-110, QStringLiteral("result object is null")},
                                    GetMultiTokenRspData());
                             return;
                         }
                         const int code = result.value(QLatin1String("code")).toInt();
                         const QString message = result.value(QLatin1String("message")).toString();
                         if (code != 0) {
                             // Code and message only: the body may carry credentials.
                             ZAV_LOG(Error) << QStringLiteral("ret code: %1, ret msg::%2")
                                                   .arg(code)
                                                   .arg(message)
                                                   .toStdString();
                             finish(FileUploadResultCode{code, message}, GetMultiTokenRspData());
                             return;
                         }
                         // The credentials come from "data", which sits beside "result" in the
                         // reply, not inside it.
                         finish(FileUploadResultCode{0, message},
                                CredentialsOf(reply.value(QLatin1String("data")).toObject()));
                     });
}

void FileUploadTaskImpl::OnToken(const FileUploadResultCode &result, const GetMultiTokenRspData &cred,
                                 const std::shared_ptr<Attempt> &attempt, const ZAVSteps::Next &next)
{
    // Service codes and local failures take the same path. An address that is not https arrives as
    // -110 and ends as "get multi token return fail, resp code:-110, resp msg:network
    // error,request failed!", which becomes the record's message.
    if (result.code != 0) {
        ZAV_LOG(Error) << "return code:" << result.code << " resp msg:" << result.message.toStdString();
        next(ZAVSteps::Answer::Fail(
            0, QStringLiteral("get multi token return fail, resp code:%1, resp msg:%2").arg(result.code).arg(result.message)));
        return;
    }
    SetUploadMessage(QStringLiteral("get multi token ret success"));
    SetUploadProgress(5);
    NotifyUpdate();
    // Stored before next is called, since the following step takes the confirm address, directory
    // and credentials from the attempt.
    attempt->credentials = cred;
    next(ZAVSteps::Answer::Ok());
}

void FileUploadTaskImpl::StartParts(const std::shared_ptr<Attempt> &attempt, const ZAVSteps::Next &next)
{
    // A thread of this attempt's own, heard only while the attempt lives: what a stopped
    // attempt's thread still reports on its way out changes nothing. A thread of an earlier
    // attempt ends first.
    m_thread.reset();
    m_thread = std::make_shared<FileUploadTaskThread>();
    // The worker emits from its own thread while this object lives on another, so the signals are
    // queued and Qt must know UploadState to copy it. Repeating the registration on later attempts
    // does no harm.
    RegisterUploadMetaTypes();
    // Captured by value, so it keeps watching this attempt's job even after m_job holds another
    // one.
    const ZAVLifeWatch running = m_job->Watch();
    connect(m_thread.get(), &FileUploadTaskThread::sigUploadStateProgress, this,
            [this, running, attempt, next](UploadState state, QString message, int progress) {
                if (!running)
                    return;
                // The record is updated before next is called, so the worker's message and
                // progress are in place when the attempt ends.
                OnUploadStateProgress(state, message, progress);
                // The thread ended the attempt itself (a part failed, the file went): that
                // report is the final one.
                if (FileUploadItem::IsFinal(state)) {
                    // Must be set before next, which leads to OnAttemptEnd, where the flag is
                    // read.
                    attempt->told = true;
                    next(ZAVSteps::Answer::Fail(0, message));
                }
            });
    // Both signals come from the same thread to the same receiver, so they arrive in the order
    // sent: progress 95 is on the record before the final confirmation starts.
    connect(m_thread.get(), &FileUploadTaskThread::sigUploadFinish, this,
            [running, attempt, next](QString trackNumber, int fileCount) {
                // An object completed just as the user stopped is not confirmed: the stop stands.
                if (!running)
                    return;
                attempt->trackNumber = trackNumber;
                attempt->fileCount = fileCount;
                next(ZAVSteps::Answer::Ok());
            });
    // Queued after the connections are made, so that no early report is lost. The job holds its
    // own copy of the credentials, and the worker never touches the Attempt. The leading false
    // marks it as real work; true would make the worker quit.
    m_thread->PushJob(FileUploadJob{false, m_item.file_path, attempt->credentials});
    m_thread->StartWork();
}

// Answers with a plain yes or no. The reason for a refusal goes to the log, while the record gets
// the one fixed message that step 2 supplies.
void FileUploadTaskImpl::ConfirmUploadFileItem(const QString &addressTemplate, const QString &objectKey, int64_t size,
                                               std::function<void(bool)> continuation)
{
    auto finish = m_job->Watch().Guard(std::move(continuation));
    const QString address = ConfirmAddress(addressTemplate, objectKey, size);
    // The template came from the service's reply, so the finished address is checked after
    // substitution, just before use.
    if (!IsHttps(address)) {
        ZAV_LOG(Error) << "the confirm address is not an https address";
        finish(false);
        return;
    }
    m_getter.wGet(address, [finish](int status, const QJsonObject &, const QByteArray &body) mutable {
        if (status < ZAVWebFileGetter::kCode_Success)
            return;
        if (status > ZAVWebFileGetter::kCode_Success) {
            ZAV_LOG(Error) << QStringLiteral("network error, return code:%1").arg(status).toStdString();
            finish(false);
            return;
        }
        QJsonObject reply;
        QString parseError;
        // An empty body is tested first and counts as invalid, so a success status alone does not
        // confirm anything.
        if (body.isEmpty() || !ParseJsonObject(body, reply, parseError)) {
            ZAV_LOG(Error) << QStringLiteral("return json data is invalid, date:%1")
                                  .arg(QString::fromUtf8(body))
                                  .toStdString();
            finish(false);
            return;
        }
        const QJsonObject result = reply.value(QLatin1String("result")).toObject();
        // Guards the code test below, as in ReqGetMultiToken: an absent result would otherwise
        // read as code 0.
        if (result.isEmpty()) {
            ZAV_LOG(Error) << kNullResult.toStdString();
            finish(false);
            return;
        }
        const int code = result.value(QLatin1String("code")).toInt();
        if (code != 0) {
            ZAV_LOG(Error) << QStringLiteral("ret code: %1, ret msg::%2")
                                  .arg(code)
                                  .arg(result.value(QLatin1String("message")).toString())
                                  .toStdString();
            finish(false);
            return;
        }
        finish(true);
    });
}

// Sets all three fields before a single notification, so listeners see a state, message and
// progress that belong together. Part 1 of 4 arrives as 80 * 1 / 4 + 10 = 30. It does not check
// whether the attempt is still alive; the connection in StartParts does that before calling.
void FileUploadTaskImpl::OnUploadStateProgress(UploadState state, QString message, int progress)
{
    SetUploadState(state);
    SetUploadMessage(message);
    SetUploadProgress(progress);
    NotifyUpdate();
}

// The worker has already completed the object when this runs, but the upload counts as finished
// only if the service accepts the track number; any failure here marks the whole record failed.
void FileUploadTaskImpl::ConfirmUploadFinish(const QString &trackNumber, int fileCount, ZAVSteps::Next next)
{
    QByteArray query;
    addToUrlQuery(query, QStringLiteral("tn"), trackNumber);
    addToUrlQuery(query, QStringLiteral("file_num"), QString::number(fileCount));
    // The attempt's end writes the final state: finished, or failed with the message.
    auto done = [next](UploadState state, const QString &message, int) {
        // The progress argument is dropped, so the -1 and 100 passed below never reach the record.
        // After a failure it keeps the worker's last value, 95, and on success OnAttemptEnd sets
        // 100.
        next(state == UploadFinish ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, message));
    };
    if (!IsHttps(m_baseUrl)) {
        // No request is sent, but the message has the same form as that of a real network error,
        // so the record shows both alike.
        done(UploadFailed, QStringLiteral("confirm track number network error:%1").arg(ZAVWebFileGetter::kCode_NetworkError), -1);
        return;
    }
    m_getter.wGetEx(m_baseUrl + "/api/log/tn_ok", query, [done](int status, const QJsonObject &, const QByteArray &body) mutable {
        if (status < ZAVWebFileGetter::kCode_Success)
            return;
        if (status > ZAVWebFileGetter::kCode_Success) {
            done(UploadFailed, QStringLiteral("confirm track number network error:%1").arg(status), -1);
            return;
        }
        QJsonObject reply;
        QString parseError;
        if (body.isEmpty() || !ParseJsonObject(body, reply, parseError)) {
            done(UploadFailed,
                 QStringLiteral("confirm track number return invalid json data:%1").arg(QString::fromUtf8(body)), -1);
            return;
        }
        const QJsonObject result = reply.value(QLatin1String("result")).toObject();
        if (result.isEmpty()) {
            ZAV_LOG(Error) << kNullResult.toStdString();
            done(UploadFailed, QStringLiteral("confirm track number return empty data!"), -1);
            return;
        }
        const int code = result.value(QLatin1String("code")).toInt();
        if (code != 0) {
            done(UploadFailed,
                 QStringLiteral("confirm track number return error code:%1, error msg:%2")
                     .arg(code)
                     .arg(QString::fromUtf8(body)),
                 -1);
            return;
        }
        // The text is dropped along with the progress, because a success answer carries no
        // message; OnAttemptEnd writes its own.
        done(UploadFinish, QStringLiteral("Upload success!"), 100);
    });
}

void FileUploadTaskImpl::StopUpload()
{
    // Answers and reports still on their way belong to the stopped attempt; the thread gives its
    // request up (the job's stop), and the record's final state is the one the end sets.
    if (m_job && m_job->Cancel())
        return;
    // Reached when there is no job or the job did not take the cancel. A record still marked
    // uploading is closed with the same state and message as a cancelled attempt; one that was not
    // started or has already ended keeps its state.
    if (m_item.upload_state == Uploading) {
        SetUploadState(UploadInterrupted);
        SetUploadMessage(QStringLiteral("Process exit, Upload file task has been interrupted!"));
        NotifyUpdate();
    }
}
