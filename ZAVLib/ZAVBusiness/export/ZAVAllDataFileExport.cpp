/*
 * Checks one export request, turns it into options for a folder export and translates that
 * export's callbacks into progress events and a single JSON answer. The folder export runs the
 * steps, while this code picks the remote folder, builds the save path and decides the shape of
 * the answer. The getter and the folder export are kept between requests, so cancelling, asking
 * whether one runs and reading the listing all refer to the latest export, and give false or null
 * before the first.
 */
#include "ZAVAllDataFileExport.h"

#include "ZAVFlightRecordList.h"
#include "ZAVFolderExport.h"
#include "ZAVLogger.h"

#include <QDir>

namespace {
const QString kError = QStringLiteral("ERROR");
const QString kEvent = QStringLiteral("EVENT");
const QString kProgressEvent = QStringLiteral("download_data_file_progress");

// The error object is taken by value, so the caller's copy keeps its contents. Any ERROR already
// in it is overwritten, and its remaining details go out beside the step code.
QJsonObject StepFailure(QJsonObject error, int step)
{
    error.insert(kError, QStringLiteral("failure"));
    error.insert(QStringLiteral("ERROR_STEP_CODE"), step);
    return error;
}
} // namespace

ZAVAllDataFileExport::ZAVAllDataFileExport(FolderOf folderOf, QObject *parent)
    : QObject(parent), m_folderOf(std::move(folderOf))
{
}

ZAVAllDataFileExport::~ZAVAllDataFileExport()
{
    // The callbacks given to Start emit through this object, so the export is destroyed here,
    // while the object is still whole.
    m_export.reset();
}

bool ZAVAllDataFileExport::Cancel()
{
    return m_export && m_export->Cancel();
}

bool ZAVAllDataFileExport::IsRunning() const
{
    return m_export && m_export->IsRunning();
}

ZAVFtpFileGetter::FileList ZAVAllDataFileExport::Listing() const
{
    return m_export ? m_export->Listing() : ZAVFtpFileGetter::FileList();
}

void ZAVAllDataFileExport::ExportAllDataFile(std::shared_ptr<ZAVFtpFileGetter> getter, const QJsonObject &request,
                                             bool namedLogs, Reply callback)
{
    // This comes before the request is checked, so even a request that is refused below stops a
    // running export.
    Cancel();
    const int code = request.value(QStringLiteral("type")).toInt();
    const QString folder = m_folderOf ? m_folderOf(code) : QString();
    if (folder.isEmpty() || !getter) {
        // Without a folder the listing would export whatever folder the session happens to be in.
        ZAV_LOG(Warning) << "export_all_data_file refused: no device folder for type " << code;
        if (callback)
            callback(StepFailure(QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4},
                                             {QStringLiteral("ERROR_SUB_CODE"), 2},
                                             {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("no device folder for this type")}},
                                 ZAVFolderExport::kList));
        return;
    }
    // A folder export is built around one getter. It is reused while the session stays the same
    // and replaced when another getter arrives.
    if (!m_export || getter != m_getter) {
        m_getter = getter;
        m_export = std::make_unique<ZAVFolderExport>(this, getter);
    }

    ZAVFolderExport::Options options;
    options.remoteFolder = folder;
    options.saveFolder = QDir::fromNativeSeparators(request.value(QStringLiteral("save_path")).toString());
    if (!options.saveFolder.endsWith(QLatin1Char('/')))
        options.saveFolder += QLatin1Char('/');
    options.saveType = request.value(QStringLiteral("save_type")).toInt();
    options.mark = kPackMark;
    if (namedLogs)
        options.skipNames = ZAVFlightRecordList::NamedLogs();

    m_export->Start(
        options,
        [this](int percent) { emit PushData(QJsonObject{{kEvent, kProgressEvent}, {QStringLiteral("PROGRESS"), percent}}); },
        [this](int step, bool begins) {
            // The end of the save step is what yields 100, so with compression still to come this
            // event precedes the final answer.
            if (step == ZAVFolderExport::kSave && !begins)
                emit PushData(QJsonObject{{kEvent, kProgressEvent}, {QStringLiteral("PROGRESS"), 100}, {kError, QStringLiteral("SUCCESS")}});
        },
        [callback](const ZAVFolderExport::Outcome &outcome) {
            if (outcome.end == ZAVJob::End::OwnerGone || !callback)
                return;
            const auto coded = [&callback](bool ok, int code) {
                callback(QJsonObject{{kError, ok ? QStringLiteral("success") : QStringLiteral("failure")},
                                     {QStringLiteral("ERROR_CODE"), QJsonObject{{QStringLiteral("error_code"), code}}}});
            };
            if (outcome.end == ZAVJob::End::Success)
                return coded(true, 0);
            if (outcome.step == ZAVFolderExport::kCompress)
                return coded(false, outcome.compressCode);
            // Step 0 names no step that failed, so there is no error object to forward; the answer
            // gets its own message and is filed under the save step.
            if (outcome.step == 0)
                return callback(StepFailure(QJsonObject{{QStringLiteral("ERROR_MESSAGE"), QStringLiteral("export cancelled")}},
                                            ZAVFolderExport::kSave));
            callback(StepFailure(outcome.error, outcome.step));
        });
}
