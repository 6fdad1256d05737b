#pragma once
#include "ZAVExportSteps.h"
#include "ZAVFtpDataExporter.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVFtpTreeWalker.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "tagFTP_FILE_INFO.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVFolderExport;

// The aircraft's flight-data exporter over its FTP server. It lists the flight-data files of a
// data kind grouped into flight records, downloads a chosen file or folder into the export pack,
// exports a whole kind into a new pack (or copies it below a local folder) and compresses the pack
// into the ".DAT" file the user keeps.
//
// Data kinds with a meaning here: 104 the FTP root (probed for "v2"), 100 flight-controller files
// ("FLY*"), 101 vision records in numbered folders (listed when a request names no kind), 102
// perception records, 105 the second kind listed for a request that names one. A kind that holds
// no numbered records (system logs, the flight controller's folder) lists each of its entries as
// a group of its own.
//
// Every request answers once. The long exports (a whole kind, a single download) run as jobs:
// each ends once, its percentages never go backwards and stay below 100 until the final event,
// and a newer export of the same kind, CancelExport or the exporter's end stops it. Progress
// belongs to the exporter, not to the process, so two exporters never mix their percentages; a
// byte total of 0 pushes no percentage. An export that does not succeed leaves no pack behind.
class ZAV_EXPORT ZAVFtpDataExporter1 : public ZAVFtpDataExporter
{
    Q_OBJECT
public:
    using FileList = std::shared_ptr<std::deque<tagFTP_FILE_INFO>>;
    using Done = std::function<void(bool ok, QJsonObject error)>;

    explicit ZAVFtpDataExporter1(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporter1() override;

    void SetDataDir(uint8_t kind, const QString &folder);
    // The device folder of each kind of data, by data-type code.
    const std::map<uint8_t, QString> &DataDirs() const { return m_folders; }
    // The first entry of the kind's latest listing with that name; null when there is none.
    const tagFTP_FILE_INFO *FindFileInfo(uint8_t kind, const QString &name) const;

    void GetDataFileList(const QJsonObject &request, Reply reply) override;
    void DownloadDataFile(const QJsonObject &request, Reply reply) override;
    void CompressDataFile(Reply reply) override;
    void FilterLogList(const QJsonObject &request, Reply reply) override;
    void ExportDataFiles(const QJsonObject &request, Reply reply) override;
    void Format(const QJsonObject &request, Reply reply) override;
    void GetLogList(const QJsonObject &request, Reply reply) override;
    void ExportLogList(const QJsonObject &request, Reply reply) override;
    void ExportSpecifiedLogList(const QJsonObject &request, Reply reply) override;
    void ExportAllLog(const QJsonObject &request, Reply reply) override;
    void SwitchFilePage(bool enter, std::function<void(const bool &)> done) override;

    // Stops the running exports: a whole-kind export answers its step 4 failure with
    // "ERROR_MESSAGE", a single download pushes its "FAILURE" event; their pack is removed.
    void CancelExport();
    bool IsExporting() const;

    // Lists every folder below the listing (depth first, one listing at a time) and sums sizes:
    // each folder entry's size becomes the total of the files below it, *total the whole sum.
    virtual void WalkDataDirs(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                              const QString &folderPath, Done done);

protected:
    QString RemoteFolder(uint8_t kind);
    QJsonObject MakeFileList(uint8_t first, uint8_t second);
    // A fresh FTP session (close, connect), failing with code 1; the list requests enter the
    // file page first.
    std::vector<ZAVExportSteps::Step> SessionSteps(bool enterFilePage);
    // Step 2 of a single download: takes the save folder, names the pack unless one is being filled
    // and fails when the request's entry is not in the latest listing.
    ZAVExportSteps::Step PrepareDownloadStep(const QJsonObject &request);
    // Runs a list request's steps and answers with the list that build makes, or the failed step.
    void RunListSteps(std::vector<ZAVExportSteps::Step> steps, std::function<QJsonObject()> build, Reply reply);
    // Enters the file page, reconnects, lists and walks the first kind, lists the second (none
    // when negative) and answers with the list that build makes; failures answer their step.
    void ListKinds(uint8_t first, int second, std::function<QJsonObject()> build, Reply reply);
    // What a file or link entry adds to the size walk.
    virtual uint64_t EntrySize(const tagFTP_FILE_INFO &entry);
    // Every size walk shows each folder here once it is listed, before its entries are walked.
    virtual void OnFolderListed(tagFTP_FILE_INFO &folder) { (void)folder; }
    // The whole-kind export once the file page is entered: a fresh session, the listing, the size
    // walk, the fetch and the compression as one job, answered once.
    void ExportKind(const QJsonObject &request, Reply reply);
    // Entries of a kind's folder that a whole-kind export leaves out of its pack (sized all the same).
    virtual QStringList SkippedNames(uint8_t kind) const
    {
        (void)kind;
        return QStringList();
    }
    // The list that pairs every flight-controller file with the one vision entry of its number:
    // enters the file page, reconnects, lists the movie kind 103 (step 2) and the first kind (3),
    // walks it (4), lists the second kind through listSecond (5) and answers.
    using ListSecond = std::function<void(uint8_t kind, ZAVFtpFileGetter::ResultCb cb)>;
    void ListPairedKinds(uint8_t first, uint8_t second, ListSecond listSecond, Reply reply);
    QJsonObject MakePairedList(uint8_t first, uint8_t second);
    // A link's size is that of the movie file of the same name.
    uint64_t LinkedMovieSize(const tagFTP_FILE_INFO &entry);
    // A single download as a job: its end pushes the final event (and drops the pack unless it
    // succeeded), its progress the percentages. Returns the job's watch for the steps.
    ZAVLifeWatch StartDownloadJob();
    ZAVJob *DownloadJob() const { return m_download.get(); }
    // The save folder from a request's "save_path", in "/" form and ending in "/".
    static QString SaveFolder(const QJsonObject &request);
    static QString NewPackName();
    QString PackPath() const;
    // Drops the pack being filled: its file is removed, so a failed download never leaves a pack
    // that looks complete.
    void DiscardPack();

    std::map<uint8_t, QString> m_folders;
    std::map<uint8_t, FileList> m_listings;
    const QString m_remoteRoot;

    std::shared_ptr<ZAVFtpTreeWalker> m_walker;  // the size walks of the list requests
    std::shared_ptr<ZAVFtpTreeWalker> m_fetcher; // the single downloads into the pack
    uint64_t m_singleDone = 0;

    void Fail(Reply reply, int step, QJsonObject error = QJsonObject());
    void PushProgress(int percent);
    void PushDownloadResult(bool ok);

private:
    std::unique_ptr<ZAVFolderExport> m_export;
    std::unique_ptr<ZAVJob> m_download;
    std::unique_ptr<ZAVJob> m_retired; // a job replaced from inside its own end
    ZAVLifeToken m_life;
};
