#include "ZAVJkqLogExportBase.h"

#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVJkqLogWire.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
const QString kError = QStringLiteral("ERROR");
} // namespace

struct ZAVJkqLogExportBase::Run
{
    struct Item
    {
        size_t module = 0;
        QByteArray name;
    };
    Reply reply;
    ZAVDeviceWork::Ticket ticket = 0;
    QString savePath;
    QString packName; // empty for loose files
    std::deque<Item> queue;
    size_t files = 0;
    bool compressed = false; // the compressor answered
    int compressCode = 0;
};

ZAVJkqLogExportBase::ZAVJkqLogExportBase(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, const MODULE_ID &sender,
                                         std::vector<Module> modules, ZAVJkqFileFetch::Options fetch,
                                         bool looseFiles)
    : ZAVFtpDataExporter1(std::move(attribute)), m_modules(std::move(modules)), m_looseFiles(looseFiles)
{
    const MODULE_ID first = m_modules.empty() ? m_attribute->module : m_modules.front().receiver;
    m_set = std::make_shared<ZAVGeneralCommandSet>(sender, first, m_attribute->cmd_io, m_life.Watch().Hook());
    m_fetch = std::make_unique<ZAVJkqFileFetch>(this, m_set, fetch);
    connect(m_set.get(), &ZAVGeneralCommandSet::PushJkqFile, this,
            [this](std::vector<char> payload) { m_fetch->OnPush(payload); });
    ZAVExportPack::DataLocation();
    m_packMark = ZAVExportPack::kDefaultMark;
}

ZAVJkqLogExportBase::~ZAVJkqLogExportBase()
{
    // A running export ends here (its owner is going) and is answered while everything exists.
    m_job.reset();
    m_retired.reset();
    m_life.Revoke();
    m_fetch.reset();
}

QString ZAVJkqLogExportBase::UniquePackName()
{
    const QString name = ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
    QString candidate = name;
    // Another export of this second (another device) has its own pack.
    for (int n = 1; QFileInfo::exists(ZAVExportPack::PackPath(candidate)); ++n)
        candidate = name.left(name.size() - 4) + QStringLiteral("_%1.BAK").arg(n);
    return candidate;
}

void ZAVJkqLogExportBase::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    if (IsExportRunning()) {
        ZAV_LOG(Warning) << "an export of this device is still running: refused";
        if (reply)
            reply(QJsonObject{{kError, QStringLiteral("failure")}});
        return;
    }
    auto run = std::make_shared<Run>();
    run->reply = std::move(reply);
    run->savePath = SaveFolder(request);
    m_savePath = run->savePath;
    ZAV_LOG(Info) << "Save path is :" << run->savePath;

    // A job that ended from inside its own end (a new export asked from its answer) is kept
    // until then.
    m_retired = std::move(m_job);
    m_job = std::make_unique<ZAVJob>(this, [this, run](const ZAVJob::Result &result) { OnEnd(run, result); });
    ZAVJob *job = m_job.get();
    const ZAVLifeWatch running = job->Watch();
    run->ticket = ZAVDeviceWork(m_attribute.get()).Admit(ZAVDeviceWork::Kind::Export, [job, running](ZAVJob::End why) {
        if (!running)
            return;
        if (why == ZAVJob::End::DeviceGone)
            job->DeviceGone();
        else
            job->Cancel();
    });
    if (run->ticket == 0) {
        job->Fail(0, QStringLiteral("the device is busy"));
        return;
    }

    std::vector<ZAVSteps::Step> steps;
    for (size_t m = 0; m < m_modules.size(); ++m)
        steps.push_back({1, [this, run, m](ZAVSteps::Next next) { List(run, m, std::move(next)); }});
    steps.push_back({2, [this, run](ZAVSteps::Next next) {
                         if (run->queue.empty()) {
                             next(ZAVSteps::Answer::Fail(2, QStringLiteral("the device lists no log file")));
                             return;
                         }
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
    const QString record = QString::fromUtf8(module.tag.isEmpty() ? item.name : module.tag + '/' + item.name);
    const ZAVLifeWatch watch = m_job->Watch();
    m_fetch->Start(item.name, [this, run, watch, record, item, next](bool ok, const QByteArray &data, const QString &why) {
        if (!watch)
            return;
        if (!ok) {
            next(ZAVSteps::Answer::Fail(2, record + QStringLiteral(": ") + why));
            return;
        }
        if (!Keep(run, record, item.name, data)) {
            next(ZAVSteps::Answer::Fail(2, QStringLiteral("%1 could not be written").arg(record)));
            return;
        }
        ++run->files;
        ZAV_LOG(Info) << "file export : " << record << " filelist size:" << run->queue.size();
        FetchNext(run, next);
    });
}

bool ZAVJkqLogExportBase::Keep(const std::shared_ptr<Run> &run, const QString &record, const QByteArray &name,
                               const QByteArray &data)
{
    if (!m_looseFiles) {
        if (ZAVExportPack::AppendRecord(ZAVExportPack::PackPath(run->packName), m_packMark, record, data))
            return true;
        ZAV_LOG(Error) << " Write File: " << record << " Error: the pack could not be written";
        return false;
    }
    QDir().mkpath(run->savePath);
    QString path = SafeJoinPath(run->savePath, QString::fromUtf8(name));
    if (path.isEmpty()) {
        ZAV_LOG(Error) << " Open File: " << record << " Error: not a name inside " << run->savePath;
        return false;
    }
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
        const QString moved = path + QStringLiteral("_%1").arg(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
        ZAV_LOG(Info) << "file:" << record << " exist!save to:" << moved;
        path = moved;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        ZAV_LOG(Error) << " Open File: " << path << " Error: " << file.errorString();
        return false;
    }
    if (file.write(data) != data.size() || !file.flush()) {
        ZAV_LOG(Error) << " Write File: " << path << " Error: " << file.errorString();
        file.close();
        // A file cut short is not the device's file.
        QFile::remove(path);
        return false;
    }
    return true;
}

void ZAVJkqLogExportBase::Compress(const std::shared_ptr<Run> &run, ZAVSteps::Next next)
{
    const QString pack = ZAVExportPack::PackPath(run->packName);
    m_packName = run->packName;
    QDir().mkpath(run->savePath);
    const ZAVLifeWatch watch = m_job->Watch();
    ZAVExportPack::CompressPack(pack, run->savePath, [watch, run, pack, next](bool ok, int code, QString datPath) {
        if (!watch) {
            // The export ended meanwhile: what the compressor made is not kept.
            if (ok)
                QFile::remove(datPath);
            QFile::remove(pack);
            return;
        }
        run->compressed = true;
        run->compressCode = ok ? 0 : code;
        next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(3, QStringLiteral("compression failed: %1").arg(code)));
    });
}

void ZAVJkqLogExportBase::OnEnd(const std::shared_ptr<Run> &run, const ZAVJob::Result &result)
{
    m_fetch->Stop();
    ZAVDeviceWork(m_attribute.get()).End(run->ticket);
    if (!result.Succeeded() && !run->packName.isEmpty())
        QFile::remove(ZAVExportPack::PackPath(run->packName));
    m_packName.clear();
    QJsonObject reply;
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
    const Reply answer = std::move(run->reply);
    run->reply = nullptr;
    if (answer)
        answer(reply);
}
