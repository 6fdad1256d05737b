/*
 * Asks a device module for a folder listing, downloads the JSON file the module names in its reply
 * and turns it into entries. Ls builds a job whose steps share one Outcome: a step that settles
 * the result sets decided, and the later steps then pass straight through to the job's end, where
 * Finish cleans up and emits LsFinish. The device's answers arrive through callbacks guarded by
 * m_life, and the downloader's single completion is routed to the current step through
 * m_downloaded. The entries gather in m_result until GetLsResult hands them over.
 */
#include "ZAVGeneralFloderLister.h"
#include "ZAVClock.h"

#include "ZAVCmdIo.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"
#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

ZAVGeneralFloderLister::ZAVGeneralFloderLister(MODULE_ID sender, std::shared_ptr<ZAVCmdIo> link, QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_link(std::move(link))
    , m_ownFolder(OwnFolder())
{
    // The parameter link has been moved from by now, so the body must use m_link.
    m_command = std::make_shared<ZAVGeneralCommandSet>(sender, m_receiver, m_link, m_life.Watch().Hook());
    m_downloader = std::make_shared<ZAVGeneralFileDownloader>(sender, m_link);
    m_downloader->SetCompletion(m_life.Watch().Guard(
        [this](GENERAL_DOWNLOAD_ERR code, const QString &path, uint64_t, const QByteArray &) {
            // Heard once, by the listing step that started the download.
            const auto downloaded = std::move(m_downloaded);
            // A moved-from std::function has an unspecified state, so it is emptied explicitly.
            // Doing this before the call lets the callback lead to a new download that stores its
            // own handler without that being wiped afterwards.
            m_downloaded = nullptr;
            if (downloaded)
                downloaded(code, path);
        }));
}

ZAVGeneralFloderLister::ZAVGeneralFloderLister(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent)
    : ZAVGeneralFloderLister(MODULE_ID(10, 0), attribute.cmd_io, parent)
{
    m_downloader->SetWindow(ZAVGeneralFileDownloader::WindowFor(attribute));
}

ZAVGeneralFloderLister::~ZAVGeneralFloderLister()
{
    // Revoked first, so that guarded answers from the link or the downloader no longer reach the
    // members while they are torn down.
    m_life.Revoke();
    // A listing under way ends unheard.
    m_job.reset();
}

QString ZAVGeneralFloderLister::OwnFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/log_tmp/ls/");
}

// Returns true once the job is set going; the result itself comes with LsFinish. The parameters
// are copied into members because the steps may run after this call has returned.
bool ZAVGeneralFloderLister::Ls(const QString &remoteFolder, const QString &localFolder, const MODULE_ID &endpoint,
                                uint8_t v3Flag)
{
    if (m_job && m_job->IsRunning()) {
        ZAV_LOG(Error) << "not ready, a listing is under way";
        emit LsFinish(false, QString());
        return false;
    }
    m_remoteFolder = remoteFolder;
    m_localFolder = localFolder.endsWith(QLatin1Char('/')) ? localFolder : localFolder + QLatin1Char('/');
    // A fresh list for each listing, so a failed or empty one leaves an empty list here and not
    // the entries of the listing before.
    m_result = std::make_shared<ZAVCommonLogModuleList>();
    m_receiver = MODULE_ID(endpoint.type, endpoint.index);
    // The flag travels in the receiver's extension: zero selects the ordinary command set in
    // RequestList, any other value the V3 one.
    m_receiver.extension = v3Flag;
    m_downloaded = nullptr;
    // Shared by the steps and the end callback, so it lives as long as any of them still holds it.
    auto out = std::make_shared<Outcome>();
    // An ended job may still be inside its done callback (the next listing asked from its
    // LsFinish); it touches nothing of itself after the callback, so it may be replaced then.
    m_job = std::make_unique<ZAVJob>(this, [this, out](const ZAVJob::Result &end) {
        // The owner is going away, so neither its members nor its signal may be touched.
        if (end.end == ZAVJob::End::OwnerGone)
            return;
        m_downloaded = nullptr;
        Finish(out->ok, out->text, out->error);
    });
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, out](Next next) { RequestList(out, next); }});
    steps.push_back({2, [this, out](Next next) { DownloadList(out, next); }});
    // Reading the file always answers Ok to the job; success or failure of the listing is carried
    // by the Outcome alone.
    steps.push_back({3, [this, out](Next next) {
                         if (!out->decided)
                             ParseConfigFile(out->localPath, *out);
                         next(ZAVSteps::Answer::Ok());
                     }});
    ZAVSteps::RunJob(*m_job, std::move(steps), this);
    return true;
}

// Lists the folder an earlier entry describes, using that entry's host as the endpoint. The entry
// is kept in m_module as the template from which ParseConfigFile copies each new entry. An entry
// that is not a folder ends at once with a failed LsFinish.
bool ZAVGeneralFloderLister::LsModule(const ZAVCommonLogModule &module, uint8_t v3Flag)
{
    if (module.type != ZAVCommonLogModule::kFolder) {
        Finish(false, QString(), QStringLiteral("not a floder"));
        return false;
    }
    m_module = module;
    return Ls(module.path, m_ownFolder, MODULE_ID(uint32_t(module.host_type), uint32_t(module.host_index)), v3Flag);
}

// Ownership passes to the caller, so take the entries before the next listing starts, since Ls
// puts a new list in their place.
std::shared_ptr<ZAVCommonLogModuleList> ZAVGeneralFloderLister::GetLsResult()
{
    std::shared_ptr<ZAVCommonLogModuleList> result = std::move(m_result);
    m_result.reset();
    return result;
}

// Sends the request and leaves the path of the listing file in m_listPath for DownloadList.
// Success, failure and timeout each answer the step, and the latter two also settle the outcome.
void ZAVGeneralFloderLister::RequestList(const std::shared_ptr<Outcome> &out, const ZAVSteps::Next &next)
{
    // Ends the listing: the steps after this one pass.
    const auto decide = [out, next](bool ok, const QString &text, const QString &error) {
        out->decided = true;
        out->ok = ok;
        out->text = text;
        out->error = error;
        next(ZAVSteps::Answer::Ok());
    };
    const QByteArray folder = m_remoteFolder.toLatin1();
    // The length goes into a single byte of the request, so 255 is the longest path it can
    // express.
    if (folder.size() > 255) {
        decide(false, QString(), QStringLiteral("folder path too long: %1").arg(folder.size()));
        return;
    }
    // The request is 0x06, the length, then the path: "/log" becomes 06 04 2f 6c 6f 67, without a
    // terminator.
    std::vector<char> request{0x06, static_cast<char>(folder.size())};
    request.insert(request.end(), folder.begin(), folder.end());
    m_command->SetReceiver(m_receiver);

    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<std::vector<char>> cbs;
    cbs.success = watch.Guard([this, next](const std::vector<char> &reply) {
        // The path starts at the second byte of the reply; a reply of one byte or none gives an
        // empty path.
        m_listPath = reply.size() > 1 ? QString::fromLatin1(reply.data() + 1, int(reply.size() - 1)) : QString();
        next(ZAVSteps::Answer::Ok());
    });
    cbs.failure = watch.Guard([this, decide](int code, const std::vector<char> *) {
        // These two codes count as an empty folder: the listing succeeds without entries, and the
        // error text serves only for the log.
        if (code == 0xDF || code == 0xE3) {
            ZAV_LOG(Error) << "module: " << m_module.module << " empty floder : " << m_remoteFolder;
            decide(true, QString(), QStringLiteral("DoRequestFileList with ret code %1").arg(code));
            return;
        }
        decide(false, QString(), QStringLiteral("DoRequestFileList failed, ret_code %1").arg(code));
    });
    cbs.timeout = watch.Guard(
        [this, decide]() { decide(false, QString(), QStringLiteral("request path list timeout: ") + m_remoteFolder); });
    if (m_receiver.extension != 0) {
        ZAVV3GeneralCommandSet v3(m_sender, m_receiver, m_link, m_life.Watch().Hook());
        v3.DoRequestFileList(m_receiver.extension, request, cbs);
    } else {
        m_command->DoRequestFileList(request, cbs);
    }
}

void ZAVGeneralFloderLister::DownloadList(const std::shared_ptr<Outcome> &out, const ZAVSteps::Next &next)
{
    if (out->decided) {
        next(ZAVSteps::Answer::Ok());
        return;
    }
    m_command->SetReceiver(m_receiver);
    m_downloader->Init(m_listPath, m_localFolder, m_receiver, std::make_shared<ZAVCommonFileWriteStream>(), false, false);
    // Stored before StartDown, so the completion finds its handler however soon it comes. It is
    // dropped again if the start fails, since the step is then answered here.
    m_downloaded = [this, out, next](GENERAL_DOWNLOAD_ERR code, const QString &path) {
        OnConfigFileDownFinish(code, path, out, next);
    };
    if (!m_downloader->StartDown()) {
        m_downloaded = nullptr;
        out->decided = true;
        out->ok = false;
        out->error = QStringLiteral("download of %1 could not start").arg(m_listPath);
        next(ZAVSteps::Answer::Ok());
    }
}

void ZAVGeneralFloderLister::OnConfigFileDownFinish(GENERAL_DOWNLOAD_ERR code, const QString &localPath,
                                                    const std::shared_ptr<Outcome> &out, const ZAVSteps::Next &next)
{
    if (code == GENERAL_DOWNLOAD_SUCCESS) {
        out->localPath = localPath;
    } else if (code == GENERAL_DOWNLOAD_NO_FILE) {
        // The outcome's ok stays at its default of true, so an empty listing file ends as a
        // success without entries. Any other code but success sets it to false.
        out->decided = true;
        out->text = localPath;
        out->error = QStringLiteral("download config file %1 failed, file is empty.").arg(m_listPath);
    } else {
        out->decided = true;
        out->ok = false;
        out->text = localPath;
        out->error = QStringLiteral("download config file %1 failed, err code: %2").arg(m_listPath, QString::number(int(code)));
    }
    next(ZAVSteps::Answer::Ok());
}

// Settles the outcome on every path. A file that is not valid JSON counts as an empty folder,
// while valid JSON without a "target_path_list" array is a failure.
void ZAVGeneralFloderLister::ParseConfigFile(const QString &localPath, Outcome &out)
{
    out.decided = true;
    const auto end = [&out](bool ok, const QString &text, const QString &error) {
        out.ok = ok;
        out.text = text;
        out.error = error;
    };
    // A path ending in a slash names no file, and ".empty" marks an empty result; neither is
    // opened.
    if (localPath.endsWith(QLatin1Char('/')) || localPath.endsWith(QStringLiteral(".empty"))) {
        end(true, localPath, QStringLiteral("empty floder"));
        return;
    }
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        end(false, QString(), QStringLiteral("can not open local cfg file"));
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        // The device's listing cannot be read: the folder counts as empty, and a copy is kept
        // for diagnosis.
        KeepInvalidCopy(localPath);
        ZAV_LOG(Error) << QStringLiteral("json file parse failed!config file: %1").arg(localPath);
        end(true, QString(), QString());
        return;
    }
    const QJsonValue list = doc.object().value(QStringLiteral("target_path_list"));
    if (!list.isArray()) {
        ZAV_LOG(Error) << "target_path_list is not arry";
        end(false, QString(), QStringLiteral("parse json failed"));
        return;
    }
    if (!m_result)
        m_result = std::make_shared<ZAVCommonLogModuleList>();
    for (const QJsonValue &item : list.toArray()) {
        const QJsonObject o = item.toObject();
        // An entry with a missing or wrongly typed field is skipped and the rest are still read.
        // The size must be a string here, unlike the type, which must be a number.
        if (!o.value(QStringLiteral("path")).isString() || !o.value(QStringLiteral("name")).isString()
            || !o.value(QStringLiteral("type")).isDouble() || !o.value(QStringLiteral("time")).isString()
            || !o.value(QStringLiteral("size")).isString())
            continue;
        // Starts from the listed folder's own entry, so fields not set below, such as the host
        // type and index, carry over and the new entry can itself be passed to LsModule.
        ZAVCommonLogModule entry = m_module;
        entry.type = o.value(QStringLiteral("type")).toInt();
        entry.path = o.value(QStringLiteral("path")).toString();
        entry.mtime_s = o.value(QStringLiteral("time")).toString();
        bool ok = false;
        entry.size = o.value(QStringLiteral("size")).toString().toLongLong(&ok);
        // A size that is not a decimal number becomes 0, and the entry is kept.
        if (!ok)
            entry.size = 0;
        m_result->append(entry);
    }
    end(true, QString(), QString());
}

// Must run before Finish, which deletes the lister's own folder and the downloaded file with it. A
// failed copy is only logged and does not change the listing's result.
void ZAVGeneralFloderLister::KeepInvalidCopy(const QString &localPath)
{
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/logexport");
    QDir().mkpath(folder);
    QString name = m_listPath;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Keeps what follows the last slash: "a\b\list.json" gives "list.json". Without a slash
    // lastIndexOf returns -1, so mid(0) keeps the whole name.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    // The name comes from the device: it must stay one plain name inside the folder.
    const QString target =
        IsSafePathComponent(name)
            ? SafeJoinPath(folder, ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyyMMdd@HHmmss")) + '_' + name)
            : QString();
    // QFile::copy does not overwrite, so a second copy of the same name within one second fails
    // and is logged.
    if (target.isEmpty() || !QFile::copy(localPath, target))
        ZAV_LOG(Error) << "json file bakup failed!";
}

void ZAVGeneralFloderLister::Finish(bool ok, const QString &text, const QString &error)
{
    if (!error.isEmpty())
        ZAV_LOG(Error) << "err msg:" << error << " path:" << m_remoteFolder << " host:" << int(m_receiver.type) << " "
                       << int(m_receiver.index);
    // Removed before the signal, because a slot may start the next listing, whose file would go
    // into this same folder. A path passed on as text may therefore no longer exist when the slot
    // runs.
    QDir(m_ownFolder).removeRecursively();
    emit LsFinish(ok, text);
}
