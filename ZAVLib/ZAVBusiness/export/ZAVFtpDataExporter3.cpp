/*
 * Serves listings and downloads in which some files are read from a local path instead of over
 * FTP. A list request pairs two kinds through the base, with m_disk supplying the second listing.
 * A download sends folders down the base's route and runs a job of its own for a file: open a
 * session, check the entry, copy it to a staging file, append that to the pack. The entry is
 * looked up in the latest listing, so a list request has to come first.
 */
#include "ZAVFtpDataExporter3.h"

#include "ZAVDiskFileGetter.h"
#include "ZAVExportPack.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

ZAVFtpDataExporter3::ZAVFtpDataExporter3(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter1(std::move(attribute)), m_disk(std::make_shared<ZAVDiskFileGetter>())
{
}

ZAVFtpDataExporter3::~ZAVFtpDataExporter3()
{
    m_disk.reset();
}

uint64_t ZAVFtpDataExporter3::EntrySize(const tagFTP_FILE_INFO &entry)
{
    return LinkedMovieSize(entry);
}

void ZAVFtpDataExporter3::GetDataFileList(const QJsonObject &request, Reply reply)
{
    const int type = request.value(QStringLiteral("type")).toInt();
    const uint8_t first = type == 0 ? 101 : uint8_t(type);
    const uint8_t second = type == 0 ? 100 : 105;
    ListPairedKinds(
        first, second,
        [this](uint8_t kind, ZAVFtpFileGetter::ResultCb cb) { m_disk->ListDatFiles(RemoteFolder(kind), m_listings[kind], cb); },
        std::move(reply));
}

void ZAVFtpDataExporter3::DownloadDataFile(const QJsonObject &request, Reply reply)
{
    const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
    const tagFTP_FILE_INFO *found = FindFileInfo(kind, request.value(QStringLiteral("name")).toString());
    // An entry that is not in the listing is not turned away here: it goes on as a file, and the
    // job's second step fails it with code 2.
    if (found && found->type == tagFTP_FILE_INFO::Folder) {
        ZAVFtpDataExporter1::DownloadDataFile(request, std::move(reply));
        return;
    }
    // This reply means accepted, not done. The outcome follows later as the event that the job's
    // end pushes.
    if (reply)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    const ZAVLifeWatch watch = StartDownloadJob();
    // Failure codes of the job: 1 no session, 2 not in the latest listing, 3 the copy or its record.
    std::vector<ZAVExportSteps::Step> steps = SessionSteps(false);
    steps.insert(steps.end(), {
        PrepareDownloadStep(request),
        {3, [this, watch, request](ZAVExportSteps::Next next) {
             const auto staging = std::make_shared<ZAVExportPack::Staging>();
             const QString temp = staging->Path();
             const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
             const QString name = request.value(QStringLiteral("name")).toString();
             // The pointer is used unchecked because step 2 has just failed any request without a
             // listed entry. A negative size counts as 0.
             const uint64_t total = uint64_t(std::max<int64_t>(FindFileInfo(kind, name)->size, 0));
             const QString source = RemoteFolder(kind) + name;
             m_disk->CopyFileToLocal(source, temp, [this, watch, total, source, staging, temp, next](bool finished, qint64 n,
                                                                                                     QJsonObject) {
                 // Has to stand before any use of the exporter, since the copy can report after
                 // the job has ended.
                 if (!watch) {
                     // Stopped meanwhile: the copy lands nowhere.
                     if (finished || n < 0)
                         staging->Remove();
                     return;
                 }
                 if (!finished && n >= 0) {
                     DownloadJob()->Progress(uint64_t(n), total);
                     return;
                 }
                 const QString recordName = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
                 // The append reads the staging file, so the removal comes after it. A failed copy
                 // skips the append but is removed just the same.
                 const bool appended = finished && ZAVExportPack::AppendFile(PackPath(), m_packMark, recordName, temp);
                 staging->Remove();
                 next(appended, QJsonObject());
             });
         }},
    });
    ZAVExportSteps::Run(std::move(steps), watch, [this](bool ok, int code, QJsonObject) {
        if (ok)
            DownloadJob()->Succeed();
        else
            DownloadJob()->Fail(code);
    });
}
