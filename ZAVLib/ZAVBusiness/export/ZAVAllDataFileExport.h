#pragma once
#include "ZAVExport.h"
#include "ZAVFtpFileGetter.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class ZAVFolderExport;

// The one-click export view's "export_all_data_file": one whole device folder (the system log
// folder) exported in one step over the one-click exporter's FTP session, either into a new export
// pack compressed into a ".DAT" file in the save folder (save type 0) or copied file by file below
// the save folder (any other save type). The one-click exporter owns it, hands over its current
// FTP getter, its folder table and its named-logs rule, and relays PushData.
//
// Request: "type" (a folder code; absent unless the view's "dir" is "SYSTEM"), "save_path",
// "save_type". Answers once:
//   {"ERROR": "success" or "failure", "ERROR_CODE": {"error_code": code}} after the compression
//   (a folder copy answers success with code 0: there is nothing to compress);
//   the failed step's error object with "ERROR": "failure" and "ERROR_STEP_CODE" 1 (session),
//   2 (listing; also a code without a folder, refused before any session), 3 (sizing the tree),
//   4 (fetching or copying, or the export was stopped, with "ERROR_MESSAGE").
// Events: {"EVENT": "download_data_file_progress", "PROGRESS": 0 to 99} while the files are
// fetched, never backwards; {"EVENT": "download_data_file_progress", "PROGRESS": 100,
// "ERROR": "SUCCESS"} when every file is fetched.
//
// Every pack record carries the mark 0xA2. With the named-logs rule in force the named logs
// (ZAVFlightRecordList::NamedLogs) of the folder itself are neither fetched nor counted as done;
// the total still holds their sizes.
class ZAV_EXPORT ZAVAllDataFileExport : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;
    // The owner's folder table: the remote folder of a code, empty for a code without one.
    using FolderOf = std::function<QString(int code)>;

    static constexpr uint8_t kPackMark = 0xA2;

    explicit ZAVAllDataFileExport(FolderOf folderOf, QObject *parent = nullptr);
    // A running export ends without an answer: its owner is going.
    ~ZAVAllDataFileExport() override;

    // An export still running is stopped first (it answers its step 4 failure).
    void ExportAllDataFile(std::shared_ptr<ZAVFtpFileGetter> getter, const QJsonObject &request, bool namedLogs,
                           Reply callback);
    bool Cancel();
    bool IsRunning() const;
    // The folder's latest listing, sub-folders listed and sized (null before the first export).
    ZAVFtpFileGetter::FileList Listing() const;

signals:
    void PushData(QJsonObject data);

private:
    FolderOf m_folderOf;
    std::shared_ptr<ZAVFtpFileGetter> m_getter;
    std::unique_ptr<ZAVFolderExport> m_export;
};
