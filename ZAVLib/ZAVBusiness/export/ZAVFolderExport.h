#pragma once
#include "ZAVExport.h"
#include "ZAVExportPack.h"
#include "ZAVFtpTreeWalker.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class ZAVFtpFileGetter;

// One device folder exported in one job: a fresh FTP session, the folder listed and its tree
// sized, then every file fetched into a new export pack that is compressed into a ".DAT" file in
// the save folder (save type 0), or copied file by file below the save folder (any other save
// type; nothing is compressed then).
//
// The job ends once, whatever comes first: the last step, a failed step, Cancel, a newer Start, or
// the destruction of this object. Progress is the bytes of finished files against the sized total,
// 0 to 99 and never backwards (nothing while the total is 0). An export that does not succeed
// leaves no pack, no ".DAT" and no half-copied file behind: the pack is removed, the file a copy
// was writing is removed, and a compression that ends after a cancel has its ".DAT" removed.
class ZAV_EXPORT ZAVFolderExport
{
public:
    // The steps, numbered as the front end's step codes.
    enum Step { kConnect = 1, kList = 2, kSize = 3, kSave = 4, kCompress = 5 };

    struct Options
    {
        QString remoteFolder;  // the folder on the server, ending in "/" (empty: the session's folder)
        QString saveFolder;    // local, "/" form, ending in "/"
        int saveType = 0;
        uint8_t mark = ZAVExportPack::kDefaultMark;
        QStringList skipNames; // entries of the folder itself left out of the fetch; their size still counts
    };
    struct Outcome
    {
        ZAVJob::End end = ZAVJob::End::Failure;
        int step = 0;          // the failed step, 0 when none failed
        QJsonObject error;     // the failed step's own error object
        int compressCode = 0;  // the compressor's code (0 on success)
        QString datPath;       // the compressed file after a successful export with save type 0
    };
    using ProgressFn = std::function<void(int percent)>;
    // A step begins (begins true), or has ended well (false): the owner's events hang on these.
    using StageFn = std::function<void(int step, bool begins)>;
    using DoneFn = std::function<void(const Outcome &outcome)>;

    // context: the owner, whose thread runs the export.
    ZAVFolderExport(QObject *context, std::shared_ptr<ZAVFtpFileGetter> getter);
    // A running export ends with OwnerGone; its done callback hears of it.
    ~ZAVFolderExport();
    ZAVFolderExport(const ZAVFolderExport &) = delete;
    ZAVFolderExport &operator=(const ZAVFolderExport &) = delete;

    // What a file or link entry adds to the sized total (its listed size when unset).
    void SetEntrySize(ZAVFtpTreeWalker::SizeFn size) { m_walker->SetEntrySize(std::move(size)); }
    // What the size walk does with each folder it has listed (ZAVFtpTreeWalker::SetFolderListed).
    void SetFolderListed(ZAVFtpTreeWalker::ListedFn listed) { m_walker->SetFolderListed(std::move(listed)); }

    // Starts an export; one still running is cancelled first.
    void Start(const Options &options, ProgressFn progress, StageFn stage, DoneFn done);
    bool Cancel();
    bool IsRunning() const { return m_job && m_job->IsRunning(); }

    // The folder's latest listing, every sub-folder listed and sized (null before the first).
    ZAVFtpTreeWalker::FileList Listing() const { return m_listing; }
    uint64_t Total() const { return m_total ? *m_total : 0; }

private:
    void OnEnd(const ZAVJob::Result &result);
    void Discard();

    QObject *m_context;
    std::shared_ptr<ZAVFtpFileGetter> m_getter;
    std::shared_ptr<ZAVFtpTreeWalker> m_walker;
    std::unique_ptr<ZAVJob> m_job;
    std::unique_ptr<ZAVJob> m_retired; // a job ended from inside its own callback
    Options m_options;
    DoneFn m_done;
    StageFn m_stage;
    ZAVFtpTreeWalker::FileList m_listing;
    std::shared_ptr<uint64_t> m_total;
    uint64_t m_bytesDone = 0;
    QString m_packPath;
    Outcome m_outcome;
    ZAVLifeToken m_life;
};
