#pragma once
#include <QDataStream>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <cstdint>

enum UploadState : int32_t
{
    ToUpload = 0,
    Uploading = 1,
    UploadFailed = 2,
    UploadFinish = 3,
    UploadInterrupted = 4,
};

// One upload of a local file: what the manager keeps and stores, each task carries and reports,
// and the upload window shows.
struct FileUploadItem
{
    int64_t upload_time = 0; // ms since the epoch: made, or last restarted
    QString case_id;
    QString user_account;
    QString file_path;
    QString file_name;
    int64_t file_size = 0;
    QString upload_message;
    UploadState upload_state = ToUpload;
    int32_t upload_progress = 0;

    // The record's form in the records file: nine fields, the progress before the state.
    void WriteTo(QDataStream &stream) const;
    // False, and the record untouched, when the stream ran short or broke.
    bool ReadFrom(QDataStream &stream);
    // The front end's form: time, name, size, path, case id, account, state, progress.
    QJsonObject ToJson() const;
    // States the records file keeps: those that no longer change by themselves.
    static bool IsFinal(UploadState state) { return state == UploadFailed || state == UploadFinish || state == UploadInterrupted; }
};

// The temporary credentials and upload parameters the log service hands out. Never logged.
struct GetMultiTokenRspData
{
    QString provider;
    QString access_id;
    QString access_secret;
    QString security_token;
    QString expiration;
    QString bucket;
    QString host;
    QString region;
    QString file_store_dir;
    QString track_number;
    QString success_action_redirect;
    QString callback_host;
    QString callback_url;
};

// Registers both under their names for queued signals.
void RegisterUploadMetaTypes();

Q_DECLARE_METATYPE(FileUploadItem)
Q_DECLARE_METATYPE(UploadState)
