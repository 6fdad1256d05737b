/*
 * Exports one remote folder as a chain of asynchronous steps, run in order by ZAVExportSteps::Run.
 * Start resets the per-run state, creates the job and builds the step table; each step calls next
 * when its work is done, and a failure stops the chain. The steps share m_listing, m_total,
 * m_bytesDone and m_outcome, so they depend on the order of the table. Success, failure and
 * cancellation all go through the job to OnEnd, which cleans up and then calls the owner.
 */
#include "ZAVFolderExport.h"

#include "ZAVClock.h"
#include "ZAVExportSteps.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVLogger.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

// Members are initialised in the order the header declares them, so m_getter copies the pointer
// before std::move empties it for the walker. Swapping those declarations would leave m_getter
// null.
ZAVFolderExport::ZAVFolderExport(QObject *context, std::shared_ptr<ZAVFtpFileGetter> getter)
    : m_context(context), m_getter(getter), m_walker(std::make_shared<ZAVFtpTreeWalker>(std::move(getter)))
{
}

ZAVFolderExport::~ZAVFolderExport()
{
    // The job's end runs while every member still exists.
    m_job.reset();
    m_retired.reset();
    m_life.Revoke();
}

bool ZAVFolderExport::Cancel()
{
    return m_job && m_job->Cancel(0, QStringLiteral("export cancelled"));
}

void ZAVFolderExport::Discard()
{
    m_walker->Stop();
    // The path is empty for save types other than 0, which have no pack to remove.
    if (!m_packPath.isEmpty())
        QFile::remove(m_packPath);
}

void ZAVFolderExport::Start(const Options &options, ProgressFn progress, StageFn stage, DoneFn done)
{
    // The old export must end before the fields below are overwritten, because OnEnd reads its
    // options, pack path and done callback from them.
    Cancel();
    // Start may be called from inside the old job's callback. Parking the job keeps it alive until
    // that callback returns; replacing m_job directly would destroy it in mid-call.
    m_retired = std::move(m_job);
    m_options = options;
    m_done = std::move(done);
    m_stage = std::move(stage);
    m_outcome = Outcome();
    // A new counter, not a zeroed one: whatever still holds the previous pointer cannot add to
    // this export's total.
    m_total = std::make_shared<uint64_t>(0);
    m_bytesDone = 0;
    m_packPath = options.saveType == 0
                     ? ZAVExportPack::PackPath(ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime()))
                     : QString();
    m_job = std::make_unique<ZAVJob>(
        m_context, [this](const ZAVJob::Result &result) { OnEnd(result); },
        [progress](int percent) {
            // 100 is the job's own end; the owner tells the end of its export its own way.
            if (percent < 100 && progress)
                progress(percent);
        });
    m_job->SetOnStop([this] {
        m_walker->Stop();
        m_getter->AbortCurrent();
        m_getter->CloseFtp(nullptr);
    });
    const ZAVLifeWatch watch = m_job->Watch();
    const auto begins = [this](int step) {
        if (m_stage)
            m_stage(step, true);
    };
    // Each step reports a good end before the next begins.
    const auto ended = [this, watch](int step, ZAVExportSteps::Next next) {
        return [this, watch, step, next](bool ok, QJsonObject error) {
            // watch is tested before m_stage, since a late reply may find this object gone.
            if (ok && watch && m_stage)
                m_stage(step, false);
            next(ok, std::move(error));
        };
    };

    // Two entries share kConnect: the close announces the step's begin and the connect its end, so
    // the owner sees a single step 1.
    std::vector<ZAVExportSteps::Step> steps = {
        // The getter may report a close more than once: the step table lets only the first on.
        {kConnect,
         [this, begins](ZAVExportSteps::Next next) {
             begins(kConnect);
             m_getter->CloseFtp([next] { next(true, QJsonObject()); });
         }},
        {kConnect, [this, ended](ZAVExportSteps::Next next) { m_getter->ConnectFtp(ended(kConnect, next)); }},
        {kList,
         [this, begins, ended](ZAVExportSteps::Next next) {
             begins(kList);
             m_getter->ListPath(m_options.remoteFolder, m_listing, ended(kList, next));
         }},
        {kSize,
         [this, begins, ended](ZAVExportSteps::Next next) {
             begins(kSize);
             m_walker->CountDirSize(0, m_listing, m_total, m_options.remoteFolder, ended(kSize, next));
         }},
        {kSave,
         [this, watch, begins, ended](ZAVExportSteps::Next next) {
             // The filter works on a copy, so Listing() stays complete. Skipped entries remain in
             // the total: with 400 of 1000 bytes skipped, progress stops at 600 of 1000.
             ZAVFtpTreeWalker::FileList walked = m_listing;
             if (!m_options.skipNames.isEmpty() && m_listing) {
                 walked = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
                 for (const tagFTP_FILE_INFO &e : *m_listing)
                     if (!m_options.skipNames.contains(e.name))
                         walked->push_back(e);
             }
             QDir().mkpath(m_options.saveFolder);
             m_walker->SetSaveFolder(m_options.saveFolder);
             m_walker->SetPack(m_packPath, m_options.mark);
             begins(kSave);
             const auto progress = [this, watch](bool finished, qint64 n) {
                 if (!watch)
                     return;
                 // A negative count would otherwise wrap to a huge unsigned number.
                 const uint64_t bytes = uint64_t(std::max<qint64>(n, 0));
                 if (finished)
                     m_bytesDone += bytes;
                 // While a file runs, n is added only for this report; once finished it is already
                 // in m_bytesDone. After 1000 bytes, a 500-byte file at 200 reports 1200, and at
                 // its end 1500.
                 m_job->Progress(m_bytesDone + (finished ? 0 : bytes), *m_total);
             };
             m_walker->SaveDir(0, walked, m_options.remoteFolder, progress, ended(kSave, next), m_options.saveType);
         }},
    };
    if (m_options.saveType == 0) {
        steps.push_back({kCompress, [this, watch, begins](ZAVExportSteps::Next next) {
                             if (!QFile::exists(m_packPath)) {
                                 // Nothing was fetched: there is no pack to compress.
                                 m_outcome.compressCode = -53;
                                 next(false, QJsonObject());
                                 return;
                             }
                             begins(kCompress);
                             // Copied because the callback may run after this object is gone, or
                             // after a newer Start has changed m_packPath.
                             const QString pack = m_packPath;
                             ZAVExportPack::CompressPack(pack, m_options.saveFolder,
                                                         [this, watch, pack, next](bool ok, int code, QString datPath) {
                                                             if (!watch) {
                                                                 // Ended meanwhile (cancelled, or its owner went):
                                                                 // what the compressor made is not kept.
                                                                 if (ok)
                                                                     QFile::remove(datPath);
                                                                 QFile::remove(pack);
                                                                 return;
                                                             }
                                                             m_outcome.compressCode = ok ? 0 : code;
                                                             m_outcome.datPath = datPath;
                                                             next(ok, QJsonObject());
                                                         });
                         }});
    }
    ZAVExportSteps::Run(std::move(steps), watch, [this](bool ok, int step, QJsonObject error) {
        if (ok) {
            m_job->Succeed();
            return;
        }
        // The outcome is filled in before Fail, because OnEnd hands a copy of it to the owner.
        m_outcome.step = step;
        m_outcome.error = std::move(error);
        // A failed listing gives code 2, its step number; a missing pack gives -53.
        m_job->Fail(step == kCompress ? m_outcome.compressCode : step);
    });
}

void ZAVFolderExport::OnEnd(const ZAVJob::Result &result)
{
    m_outcome.end = result.end;
    if (!result.Succeeded()) {
        ZAV_LOG(Info) << "folder export of " << m_options.remoteFolder << " ended: " << result.message
                      << " (step " << m_outcome.step << ")";
        Discard();
    }
    m_stage = nullptr;
    // Moved to a local so that the callback may call Start, which sets m_done anew, or destroy
    // this object while it runs.
    const DoneFn done = std::move(m_done);
    m_done = nullptr;
    const Outcome outcome = m_outcome;
    // The owner may destroy this object from inside its callback: nothing is touched after it.
    if (done)
        done(outcome);
}
