#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVExport.h"
#include "ZAVExportFileInfo.h"
#include "ZAVFlightRecordList.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVPendingReplies.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVAllDataFileExport;
class ZAVDirMounter;
struct tagDEVICE_ATTRIBUTE;

// Exports an aircraft's flight data in one step. The front end picks flight records from a list;
// the exporter puts the aircraft into file (SD-card) mode, connects to its file server, downloads
// every file of the chosen records, with the system logs and LTE folders, into one export pack
// that ends with its table of contents, and compresses the pack into a ".DAT" file in the folder
// the user chose.
//
// Expected order: EnterSdCardMode (it opens the FTP client every other operation uses; before it
// they answer failure 4/2), GetFileList, GenerateDataFileListSize, DownloadFileList then
// CompressDataFile, and ExitSdCardMode last. Every operation answers once; callbacks may be empty.
// Each of them but the compression and leaving file mode starts a new pass over the file-mode
// session: what an earlier pass still had under way stops where it stands, and an entry into file
// mode or a listing it was to answer hears failure 4/2, "replaced by a newer request", at once
// (and "the device is gone" when the exporter goes with its device).
//
// A download is one job: one end, progress 0 to 96 % that never goes back (100 comes with the
// compression), and a failed, cancelled or abandoned download removes its pack, so no pack that
// looks complete is ever left behind. Leaving file mode, entering it again or destroying the
// exporter cancels a running download, and a running whole-folder export likewise. The export is
// admitted through the device's work record from its download to the end of its compression (or
// to the next file list, or its download's failure): it is the downloading state the sizes pass
// waits out, and a device that goes away cancels its download.
//
// ExportAllDataFile exports one whole folder of the table (the system logs) over the file-mode
// session as ZAVAllDataFileExport tells; it and a download never run at once (the later one is
// refused, as a second download is).
class ZAV_EXPORT ZAVFtpDataOneClickExporter : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;
    using Done = std::function<void(bool, const QJsonObject &)>;
    using FileList = ZAVFtpFileGetter::FileList;
    using Progress = std::function<void(bool finished, qint64 n)>;
    // (true, length): appended; (false, n >= 0): n bytes of the file so far; (false, -1): the
    // file could not be fetched; (false, -2): the pack could not be written.
    using FileDone = std::function<void(bool finished, qint64 n, QJsonObject error)>;

    static constexpr uint8_t kRootCode = 104;
    static constexpr uint8_t kPlainMark = 0xA0;
    static constexpr uint8_t kV2Mark = 0xA2;

    // The mounters are made on the device's link: the flight controller's flight-data mode (3, 6)
    // and the device's file-server switch.
    explicit ZAVFtpDataOneClickExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ZAVFtpDataOneClickExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, std::shared_ptr<ZAVDirMounter> controller,
                               std::shared_ptr<ZAVDirMounter> fileServer);
    ~ZAVFtpDataOneClickExporter() override;

    // The aircraft's file server listens on port 21 of the host "ftp_default_host"; another port
    // serves a relay (or a test server).
    void SetFtpPort(int port);

    virtual void EnterSdCardMode(Reply callback);
    virtual void CountDirSize(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                              const QString &folderPath, Done callback);
    virtual void GetFileList(Reply callback);
    virtual void GenerateDataFileListSize(Reply callback);
    virtual void DownloadFileList(const QJsonObject &request, Done callback);
    virtual void ExportAllDataFile(const QJsonObject &request, Reply callback);

    void ExitSdCardMode(Reply callback);
    void CompressDataFile(Done callback);
    void ReConnectFtp(Done callback);
    uint64_t BuildDownloadList(const std::vector<int> &indexes);

    uint8_t PackMark() const { return m_packMark; }
    bool IsDownloading() const;
    bool SizesPushed() const { return m_sizesPushed; }
    const QString &PackName() const { return m_packName; }
    const ZAVFlightRecordList &Records() const { return m_records; }
    // The remote folder of a folder code; empty for a code without one.
    static QString FolderOf(int code);

signals:
    void PushData(QJsonObject data);

private:
    void ListDataDirs(size_t position, Done callback);
    // Names the pack, builds the download list from the request's indexes and walks it.
    void StartDownload(const QJsonObject &value, const ZAVLifeWatch &watch);
    void DownloadList(int position, Progress progress, Done done);
    void FetchFolder(const tagFTP_FILE_INFO &entry, const QString &path, Progress progress, Done done);
    void SaveDirToLocalPack(size_t position, FileList listing, const QString &folderPath, Progress progress, Done done);
    void SaveFileToLocalPack(const QString &path, FileDone handler);
    void SaveLinkToLocalPack(const QString &recordName, const QString &fetchPath, FileDone handler);
    // A file that could not be fetched is left out when a new session opens; the walk goes on.
    void SkipAfterFailure(const QString &path, std::function<void()> next, Done done);
    // The answers of one file fetched into the pack, and of one folder walked into it, while watch
    // lives: a file or folder that fails is logged and skipped, a pack that cannot be written ends
    // the walk through done, and next goes on to the following entry.
    FileDone PackFileHandler(const ZAVLifeWatch &watch, const QString &path, Progress progress, Done done,
                             std::function<void()> next, std::function<void()> logFailure);
    Done FolderHandler(const ZAVLifeWatch &watch, const QString &path, std::function<void()> next, Done done);
    bool NamedLogsFlag() const;
    QString PackPath() const;
    void DiscardPack();
    void CancelDownload(const QString &why);
    void OnDownloadEnd(const ZAVJob::Result &result);
    // The export's admission: a new one replaces the one before.
    void AdmitExport();
    void EndExport();
    static QJsonObject Failure42(QJsonObject error, const QString &message = QString());
    // Starts a new pass over the session (m_pass) and answers what the pass before left waiting.
    void NewPass();

    std::shared_ptr<tagDEVICE_ATTRIBUTE> m_attribute;
    std::shared_ptr<ZAVDirMounter> m_controllerMounter;
    std::shared_ptr<ZAVDirMounter> m_serverMounter;
    std::shared_ptr<ZAVFtpFileGetter> m_getter;
    int m_ftpPort = 21;

    std::map<uint8_t, FileList> m_listings;
    ZAVFlightRecordList m_records;
    ZAVExportFileInfo m_fileInfo;
    std::shared_ptr<uint64_t> m_sizeTotal = std::make_shared<uint64_t>(0);

    uint64_t m_bytesDone = 0;
    uint64_t m_bytesTotal = 0;
    QStringList m_skipped;
    ZAVDeviceWork::Ticket m_export = 0;
    bool m_sizesPushed = false;
    uint8_t m_packMark = kPlainMark;
    QString m_packName;
    QString m_saveFolder;
    const QString m_basePath;

    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_retired;
    std::unique_ptr<ZAVAllDataFileExport> m_allData;
    Done m_downloadDone;
    QJsonObject m_downloadError;
    // Renewed by each listing pass, so a pass that a newer one replaced stops where it stands.
    ZAVLifeToken m_pass;
    // The requests of the running pass still waiting for their answer.
    ZAVPendingReplies m_passReplies;
    // True while NewPass answers the requests of the pass before.
    bool m_endingPass = false;
    ZAVLifeToken m_life;
};
