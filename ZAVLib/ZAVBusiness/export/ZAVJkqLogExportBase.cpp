/*
 * Runs a device's log export as one job of steps: list each module's files, fetch them one after
 * another, and, unless loose files are wanted, compress the finished pack. The listing steps fill
 * a queue in a shared Run; FetchNext drains it, going on from each fetch's completion, with a
 * FileWriter per file taking the bytes. Once a job exists, its outcome goes through OnEnd, which
 * stops the fetch, gives back the ticket, removes the pack of a failed export and replies.
 * Callbacks check the job's watch, so one that comes after the job's end does no more than clear
 * up.
 */
#include "ZAVJkqLogExportBase.h"

#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVJkqLogWire.h"
#include "ZAVLogger.h"
#include "ZAVPackRecordWriter.h"
#include "ZAVSafePath.h"
#include "ZAVVolume.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

namespace {

// Key of the outcome in every reply; its value is "success" or "failure".
const QString kError = QStringLiteral("ERROR");

// Where one fetched file goes: the fetch's sink, kept once the file is whole or thrown away.
class FileWriter : public ZAVJkqFileFetch::Sink
{
public:
    using RoomMeasure = ZAVJkqLogExportBase::RoomMeasure;
    FileWriter(RoomMeasure room, QString folder) : m_room(std::move(room)), m_folder(std::move(folder)) {}
    // Keeps the whole file; false when that fails (nothing of it is kept then).
    virtual bool Keep() = 0;
    // Called after a failed fetch or a failed Keep, and when the job has ended before the fetch
    // reports, so it must cope with a file that was never opened.
    virtual void Discard() = 0;

protected:
    // Room for bytes more where the file goes; room that cannot be measured is none.
    bool HasRoom(uint64_t bytes, QString &why) const
    {
        const int64_t room = m_room ? m_room(m_folder) : -1;
        // The sign is tested before the cast: as an unsigned number -1 would be the largest value
        // and pass for endless room. With 500 bytes left, 500 are accepted and 501 refused.
        if (room >= 0 && uint64_t(room) >= bytes)
            return true;
        why = room < 0 ? QStringLiteral("the room left in %1 cannot be measured").arg(m_folder)
                       : QStringLiteral("the device states %1 bytes, %2 has room for %3").arg(bytes).arg(m_folder).arg(room);
        return false;
    }

    RoomMeasure m_room;
    QString m_folder;
};

// A record of the export pack, written as the bytes come.
class RecordWriter : public FileWriter
{
public:
    // Room is measured in the folder that holds the pack, not in the save folder, because the
    // record's bytes land there.
    RecordWriter(RoomMeasure room, const QString &packPath, uint8_t mark, const QString &record)
        : FileWriter(std::move(room), QFileInfo(packPath).absolutePath()), m_record(packPath, mark, record)
    {
    }
    bool Open(uint64_t size, QString &why) override
    {
        // The record's header takes room besides the data, so it is added before the check; Begin
        // is not reached when room is lacking.
        return HasRoom(size + ZAVExportPack::kHeaderSize, why) && m_record.Begin(uint32_t(size), why);
    }
    bool Write(const char *data, qint64 length) override { return m_record.Write(data, length); }
    bool Keep() override { return m_record.Finish(); }
    void Discard() override { m_record.Discard(); }

private:
    ZAVPackRecordWriter m_record;
};

// A loose file of the save folder: written beside its name under a short hidden one and moved
// onto it once whole, so that a file of that name stays until the new one is complete. A name
// that cannot be replaced (a folder holds it) takes "_" and the current seconds after it.
class LooseFileWriter : public FileWriter
{
public:
    LooseFileWriter(RoomMeasure room, const QString &folder, QString target)
        : FileWriter(std::move(room), folder), m_target(std::move(target))
    {
    }
    bool Open(uint64_t size, QString &why) override
    {
        if (!HasRoom(size, why))
            return false;
        // The temporary file lies in the save folder itself so that the final rename stays within
        // one file system, where rename works. QTemporaryFile replaces the X's to make the name
        // unique.
        m_file.setFileTemplate(m_folder + QStringLiteral("/.export-XXXXXX"));
        if (!m_file.open()) {
            ZAV_LOG_AS("ZAVRcLogExporter", Error) << " Open File: " << m_target << " Error: " << m_file.errorString();
            why = QStringLiteral("%1 cannot be written: %2").arg(m_target, m_file.errorString());
            return false;
        }
        return true;
    }
    bool Write(const char *data, qint64 length) override
    {
        if (ZAVExportPack::WriteAll(m_file, data, length))
            return true;
        ZAV_LOG_AS("ZAVRcLogExporter", Error) << " Write File: " << m_target << " Error: " << m_file.errorString();
        return false;
    }
    bool Keep() override
    {
        // Flushing before the move brings out a write error held back by buffering while the old
        // file of that name is still in place.
        if (!m_file.isOpen() || !m_file.flush())
            return false;
        // As a file written afresh would be (the temporary one is the owner's only).
        m_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        const QString partial = m_file.fileName();
        m_file.close();
        if (MoveOnto(partial, m_target)) {
            // The QTemporaryFile still goes by its old name; with auto-removal off, its destructor
            // leaves that path alone.
            m_file.setAutoRemove(false);
            return true;
        }
        // For example, app.log at second 1700000000 becomes app.log_1700000000.
        const QString aside = m_target + QStringLiteral("_%1").arg(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
        // If nothing holds the target name, the first move failed for another reason, so no second
        // name is tried.
        if (QFileInfo::exists(m_target) && MoveOnto(partial, aside)) {
            m_file.setAutoRemove(false);
            ZAV_LOG_AS("ZAVRcLogExporter", Info) << "file:" << m_target << " exist!save to:" << aside;
            return true;
        }
        ZAV_LOG_AS("ZAVRcLogExporter", Error) << " Write File: " << m_target << " Error: it cannot be moved into place";
        return false;
    }
    void Discard() override
    {
        // The name is empty until the file has been opened, so a file refused for its size leaves
        // nothing to remove.
        if (!m_file.fileName().isEmpty())
            m_file.remove();
    }

private:
    // On POSIX systems rename replaces an existing file in one step, so a reader finds either the
    // old file or the whole new one.
    static bool MoveOnto(const QString &from, const QString &to)
    {
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    }

    QString m_target;
    QTemporaryFile m_file;
};

} // namespace

// State of one export, shared by its steps and callbacks, so that a late callback still finds
// valid data after the exporter has gone on to another run.
struct ZAVJkqLogExportBase::Run
{
    struct Item
    {
        // Index into m_modules, kept with the name so that the file is asked of the module that
        // listed it.
        size_t module = 0;
        QByteArray name;
    };
    Reply reply;
    // 0 means that the device's work record did not admit the job.
    ZAVDeviceWork::Ticket ticket = 0;
    QString savePath;
    QString packName; // empty for loose files
    // Files still to be fetched, in the order they were listed, module after module.
    std::deque<Item> queue;
    size_t files = 0;
    bool compressed = false; // the compressor answered
    int compressCode = 0;
};

ZAVJkqLogExportBase::ZAVJkqLogExportBase(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, const MODULE_ID &sender,
                                         std::vector<Module> modules, ZAVJkqFileFetch::Options fetch,
                                         bool looseFiles)
    : ZAVFtpDataExporter1(std::move(attribute)), m_modules(std::move(modules)), m_looseFiles(looseFiles),
      m_room(&ZAVVolume::AvailableBytes)
{
    // This is just the starting receiver: List and FetchNext set their own before they send
    // anything.
    const MODULE_ID first = m_modules.empty() ? m_attribute->module : m_modules.front().receiver;
    m_set = std::make_shared<ZAVGeneralCommandSet>(sender, first, m_attribute->cmd_io, m_life.Watch().Hook());
    // The request lambda holds its own reference to the command set, so the set lives at least as
    // long as the fetch that sends through it.
    const std::shared_ptr<ZAVGeneralCommandSet> set = m_set;
    m_fetch = std::make_unique<ZAVJkqFileFetch>(
        this, [set](const std::vector<char> &request, const Callbacks<uint8_t> &callbacks) { set->GetFileInfoReq(request, callbacks); },
        fetch);
    connect(m_set.get(), &ZAVGeneralCommandSet::PushJkqFile, this,
            [this](std::vector<char> payload) { m_fetch->OnPush(payload); });
    ZAVExportPack::DataLocation();
    m_packMark = ZAVExportPack::kDefaultMark;
}

// The order matters: ending the job runs OnEnd, which still calls m_fetch->Stop(), so the fetch is
// destroyed last.
ZAVJkqLogExportBase::~ZAVJkqLogExportBase()
{
    // A running export ends here (its owner is going) and is answered while everything exists.
    m_job.reset();
    m_retired.reset();
    m_life.Revoke();
    m_fetch.reset();
}

// Starts from the pack name for the current local time and, while a pack of that name exists,
// swaps its last four characters for a numbered ending: if LOG.BAK exists, LOG_1.BAK is tried,
// then LOG_2.BAK.
QString ZAVJkqLogExportBase::UniquePackName()
{
    const QString name = ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
    QString candidate = name;
    // Another export of this second (another device) has its own pack.
    for (int n = 1; QFileInfo::exists(ZAVExportPack::PackPath(candidate)); ++n)
        candidate = name.left(name.size() - 4) + QStringLiteral("_%1.BAK").arg(n);
    return candidate;
}

// Refusals made before the job exists are answered right here; from then on the reply belongs to
// the Run and is sent by OnEnd.
void ZAVJkqLogExportBase::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    // Checked before anything else because the code below replaces m_savePath and m_job, which a
    // running export still needs.
    if (IsExportRunning()) {
        ZAV_LOG(Warning) << "an export of this device is still running: refused";
        if (reply)
            reply(QJsonObject{{kError, QStringLiteral("failure")}});
        return;
    }
    QString why;
    const QString folder = FrontEndOutputFolder(request.value(QStringLiteral("save_path")).toString(), &why);
    if (folder.isEmpty()) {
        ZAV_LOG(Warning) << "export folder refused: " << why;
        if (reply)
            reply(QJsonObject{{kError, QStringLiteral("failure")},
                              {QStringLiteral("ERROR_MESSAGE"), QStringLiteral("export folder refused: %1").arg(why)}});
        return;
    }
    auto run = std::make_shared<Run>();
    run->reply = std::move(reply);
    run->savePath = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    m_savePath = run->savePath;
    ZAV_LOG(Info) << "Save path is :" << run->savePath;

    // A job that ended from inside its own end (a new export asked from its answer) is kept
    // until then.
    m_retired = std::move(m_job);
    m_job = std::make_unique<ZAVJob>(this, [this, run](const ZAVJob::Result &result) { OnEnd(run, result); });
    ZAVJob *job = m_job.get();
    // The admission callback holds a raw job pointer and may be called after that job is gone, so
    // it asks the watch before touching it.
    const ZAVLifeWatch running = job->Watch();
    run->ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::Export, [job, running](ZAVJob::End why) {
        if (!running)
            return;
        if (why == ZAVJob::End::DeviceGone)
            job->DeviceGone();
        else
            job->Cancel();
    });
    // Failing the job instead of merely returning takes the refusal through OnEnd, so the caller
    // still gets its one answer.
    if (run->ticket == 0) {
        job->Fail(0, QStringLiteral("the device is busy"));
        return;
    }

    // Each step's number matches the code its failures carry: 1 for listing, 2 for fetching, 3 for
    // compressing. Two modules exported into a pack give four steps, numbered 1, 1, 2, 3.
    std::vector<ZAVSteps::Step> steps;
    for (size_t m = 0; m < m_modules.size(); ++m)
        steps.push_back({1, [this, run, m](ZAVSteps::Next next) { List(run, m, std::move(next)); }});
    steps.push_back({2, [this, run](ZAVSteps::Next next) {
                         // Judged over all modules together: a module without files is no failure
                         // as long as another lists one.
                         if (run->queue.empty()) {
                             next(ZAVSteps::Answer::Fail(2, QStringLiteral("the device lists no log file")));
                             return;
                         }
                         // Named only now, so an export that fails while listing has an empty
                         // packName and OnEnd has no pack to remove.
                         if (!m_looseFiles)
                             run->packName = UniquePackName();
                         FetchNext(run, std::move(next));
                     }});
    if (!m_looseFiles)
        steps.push_back({3, [this, run](ZAVSteps::Next next) { Compress(run, std::move(next)); }});
    ZAVSteps::RunJob(*job, std::move(steps), this);
}

void ZAVJkqLogExportBase::List(const std::shared_ptr<Run> &run, size_t module, ZAVSteps::Next next)
{
    // The command set has one receiver at a time, shared by listing and fetching, so it is set
    // anew before each request.
    m_set->SetReceiver(m_modules[module].receiver);
    const ZAVLifeWatch watch = m_job->Watch();
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = watch.Guard([run, module, next](const std::vector<char> &answer) {
        const ZAVJkqLogWire::Listing listing = ZAVJkqLogWire::ParseListing(answer);
        for (const QByteArray &name : listing.names) {
            ZAV_LOG(Debug) << " Get File List " << QString::fromUtf8(name);
            run->queue.push_back({module, name});
        }
        for (const QString &refused : listing.refused)
            ZAV_LOG(Error) << "listed name is no plain file name, left out: " << refused;
        // If 10 entries are stated and 6 names are taken and 1 refused, the log says the list ends
        // after 7. Neither refused names nor a short list fail the step; the names that could be
        // read are still exported.
        if (listing.truncated)
            ZAV_LOG(Error) << "file list states " << listing.stated << " entries but ends after "
                           << listing.names.size() + listing.refused.size();
        next(ZAVSteps::Answer::Ok());
    });
    callbacks.failure = watch.Guard([next](int code, const std::vector<char> *) {
        ZAV_LOG(Error) << "DoExportLog error, ErrorCode: " << code;
        next(ZAVSteps::Answer::Fail(1, QStringLiteral("the file list failed with code %1").arg(code)));
    });
    callbacks.timeout = watch.Guard([next]() {
        ZAV_LOG(Error) << "DoExportLog timeout!!!";
        next(ZAVSteps::Answer::Fail(1, QStringLiteral("the file list was not answered")));
    });
    m_set->GetFileList(ZAVJkqLogWire::ListRequest(), callbacks);
}

// Fetches one file and calls itself from the completion until the queue is empty. The first
// failure ends the step and so the export; loose files already kept stay in the folder.
void ZAVJkqLogExportBase::FetchNext(const std::shared_ptr<Run> &run, ZAVSteps::Next next)
{
    if (run->queue.empty()) {
        ZAV_LOG(Info) << "Export Success";
        next(ZAVSteps::Answer::Ok());
        return;
    }
    const Run::Item item = run->queue.front();
    run->queue.pop_front();
    const Module &module = m_modules[item.module];
    m_set->SetReceiver(module.receiver);
    // With the tag nxp, a.log becomes the record nxp/a.log; without a tag it stays a.log.
    const QString record = QString::fromUtf8(module.tag.isEmpty() ? item.name : module.tag + '/' + item.name);
    std::shared_ptr<FileWriter> writer;
    if (m_looseFiles) {
        // Does nothing when the folder exists, and makes it again if it was removed since the
        // request was checked.
        QDir().mkpath(run->savePath);
        const QString target = SafeJoinPath(run->savePath, QString::fromUtf8(item.name));
        if (target.isEmpty()) {
            ZAV_LOG(Error) << " Open File: " << record << " Error: not a name inside " << run->savePath;
            next(ZAVSteps::Answer::Fail(2, QStringLiteral("%1 could not be written").arg(record)));
            return;
        }
        writer = std::make_shared<LooseFileWriter>(m_room, run->savePath, target);
    } else {
        // Every file gets its own writer on the same pack path, so the pack gains one record per
        // file.
        writer = std::make_shared<RecordWriter>(m_room, ZAVExportPack::PackPath(run->packName), m_packMark, record);
    }
    const ZAVLifeWatch watch = m_job->Watch();
    m_fetch->Start(item.name, writer, [this, run, watch, record, writer, next](bool ok, const QString &why) {
        // The job ended while the file was under way: its partial data is dropped, and next is not
        // called because the steps it would continue have ended.
        if (!watch) {
            writer->Discard();
            return;
        }
        if (!ok) {
            writer->Discard();
            next(ZAVSteps::Answer::Fail(2, record + QStringLiteral(": ") + why));
            return;
        }
        // Keep can fail although every write succeeded, for instance on the last flush or the
        // move, so the file is counted only after it.
        if (!writer->Keep()) {
            writer->Discard();
            next(ZAVSteps::Answer::Fail(2, QStringLiteral("%1 could not be written").arg(record)));
            return;
        }
        ++run->files;
        ZAV_LOG(Info) << "file export : " << record << " filelist size:" << run->queue.size();
        FetchNext(run, next);
    });
}

void ZAVJkqLogExportBase::Compress(const std::shared_ptr<Run> &run, ZAVSteps::Next next)
{
    const QString pack = ZAVExportPack::PackPath(run->packName);
    m_packName = run->packName;
    QDir().mkpath(run->savePath);
    const ZAVLifeWatch watch = m_job->Watch();
    // The lambda does not capture this, so it can still clean up by path after the exporter is
    // gone.
    ZAVExportPack::CompressPack(pack, run->savePath, [watch, run, pack, next](bool ok, int code, QString datPath) {
        if (!watch) {
            // The export ended meanwhile: what the compressor made is not kept.
            if (ok)
                QFile::remove(datPath);
            QFile::remove(pack);
            return;
        }
        // Set on success and failure alike: it tells OnEnd that the compressor answered, so that a
        // failure reply carries its code.
        run->compressed = true;
        run->compressCode = ok ? 0 : code;
        next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(3, QStringLiteral("compression failed: %1").arg(code)));
    });
}

void ZAVJkqLogExportBase::OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result)
{
    m_fetch->Stop();
    // The ticket is given back before the reply is sent, so a new export asked for from inside the
    // reply does not find this one still admitted.
    ZAVDeviceWork(m_attribute.get()).End(run->ticket);
    if (!result.Succeeded() && !run->packName.isEmpty())
        QFile::remove(ZAVExportPack::PackPath(run->packName));
    m_packName.clear();
    QJsonObject reply;
    // Three shapes of reply: a finished pack adds error_code 0 to the success, a compressor that
    // failed with 5 gives a failure with error_code 5, and any earlier failure, like a loose-file
    // success, has no VALUE.
    if (result.Succeeded()) {
        reply.insert(kError, QStringLiteral("success"));
        if (!m_looseFiles)
            reply.insert(QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), 0}});
        ZAV_LOG(Info) << "log export of " << run->files << " files done";
    } else if (run->compressed) {
        reply.insert(kError, QStringLiteral("failure"));
        reply.insert(QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), run->compressCode}});
    } else {
        // The front end reads the failure alone; why it failed is the log's.
        reply.insert(kError, QStringLiteral("failure"));
        ZAV_LOG(Error) << "log export failed: " << result.message;
    }
    // Moved to a local first, since the reply may start another export on this object while it is
    // still running.
    const Reply answer = std::move(run->reply);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    run->reply = nullptr;
    if (answer)
        answer(reply);
}
