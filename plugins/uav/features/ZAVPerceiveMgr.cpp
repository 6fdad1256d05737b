/*
 * Sends calibration files to the perception processors and reports one result per request.
 * TransCaliFile picks the files and the way to send them from the product name, turns each file
 * into a step and runs the steps as one job, whose end produces the reply. A step hands its file
 * to one of two kinds of transfer: one cuts it into blocks and runs an inner job of its own, the
 * other gives it whole to the general file transfer. Both report through the same kind of
 * callback, which moves the outer job on or fails it.
 */
#include "ZAVPerceiveMgr.h"

#include "ZAVGeneralFileTransfer2.h"
#include "ZAVLogger.h"
#include "ZAVPerceiveCommandSet.h"
#include "ZAVUpgradeSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// These names only tell FileStep which uploader to take; they are not sent to the device.
const char *const k2AMaster = "2A_master";
const char *const k2ASlave = "2A_slave";
const char *const kMaster = "master";
const MODULE_ID kHost(10, 0);
const MODULE_ID kPerceiveMaster(18, 4);
const MODULE_ID kPerceiveSlave(18, 5);

// Lowest byte first, whatever the host's byte order: 900 (0x384) is stored as 84 03 00 00. The
// caller provides four writable bytes.
void PutLe32(char *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>(value >> (8 * i));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Block by block

ZAVPerceiveTtansfer::ZAVPerceiveTtansfer(std::shared_ptr<ZAVPerceiveCommandSet> commands)
    : m_commands(std::move(commands))
{
}

ZAVPerceiveTtansfer::~ZAVPerceiveTtansfer() = default;

void ZAVPerceiveTtansfer::Transfer(const QString &path, Done done)
{
    // m_job is replaced further down, so a running one has to be refused here. The early refusals
    // call done before Transfer returns.
    if (m_job && m_job->IsRunning()) {
        ZAV_LOG(Error) << "ZAVPerceiveTtansfer is busy";
        done(false, QStringLiteral("busy"));
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << "can not open " << path << ":" << file.errorString();
        done(false, file.errorString());
        return;
    }
    const QByteArray content = file.readAll();
    // The length prefix is part of the stream, so block offsets count it too. A file of 2000 bytes
    // makes a stream of 2004, sent as blocks of 900, 900 and 204 bytes at offsets 0, 900 and 1800.
    // The steps share the stream, which therefore lives as long as the last of them.
    auto stream = std::make_shared<QByteArray>(QByteArray(4, '\0') + content);
    PutLe32(stream->data(), static_cast<uint32_t>(content.size()));
    // The length field alone makes a block of its own for an empty file.
    std::vector<ZAVSteps::Step> steps;
    const uint32_t size = static_cast<uint32_t>(stream->size());
    for (uint32_t offset = 0; offset < size; offset += kBlockData)
        steps.push_back(BlockStep(stream, offset, std::min(size - offset, kBlockData)));
    // The job has no owner object. When it ends because this transfer is being destroyed, done is
    // not called; otherwise it gets an empty text on success and the failed step's message on
    // failure.
    m_job = std::make_unique<ZAVJob>(nullptr, [done](const ZAVJob::Result &result) {
        if (result.end != ZAVJob::End::OwnerGone)
            done(result.Succeeded(), result.Succeeded() ? QString() : result.message);
    });
    ZAVSteps::RunJob(*m_job, std::move(steps), nullptr);
}

// Builds the step for one block. The payload is made only when the step runs, so just one block is
// copied at a time. The step uses this object, which holds because m_job is the last member and so
// is destroyed before m_commands.
ZAVSteps::Step ZAVPerceiveTtansfer::BlockStep(const std::shared_ptr<const QByteArray> &stream, uint32_t offset,
                                              uint32_t length)
{
    return {0, [this, stream, offset, length](ZAVSteps::Next next) {
        // Bytes 0 to 3 stay zero, the offset is at 4, the length at 8 and the data starts at 12.
        // The block at offset 1800 with 204 bytes makes a payload of 216.
        std::vector<char> payload(kBlockHeader + length, '\0');
        PutLe32(payload.data() + 4, offset);
        PutLe32(payload.data() + 8, length);
        std::copy_n(stream->constData() + offset, length, payload.data() + kBlockHeader);
        Callbacks<PERCEIVE_WRITE_RSP> callbacks;
        callbacks.success = [next](const PERCEIVE_WRITE_RSP &) { next(ZAVSteps::Answer::Ok()); };
        // The device's code survives only inside the message text; the step itself fails with code
        // 0, just as it does on a timeout.
        callbacks.failure = [next](int code, const PERCEIVE_WRITE_RSP *) {
            next(ZAVSteps::Answer::Fail(0, QStringLiteral("write data filed with err code from device: %1").arg(code)));
        };
        callbacks.timeout = [next]() { next(ZAVSteps::Answer::Fail(0, QStringLiteral("write data timeout"))); };
        m_commands->WriteData(payload, callbacks);
    }};
}

// ---------------------------------------------------------------------------------------------
// Whole file by the general file transfer

ZAVPerceive2ATtansfer::ZAVPerceive2ATtansfer(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link)
    : m_upload(std::make_unique<ZAVGeneralFileTransfer2>(sender, receiver, link))
{
}

ZAVPerceive2ATtansfer::~ZAVPerceive2ATtansfer() = default;

void ZAVPerceive2ATtansfer::Transfer(const QString &path, Done done)
{
    // A missing file is answered at once, without starting an upload. FileStep's callers rely on
    // this to get an error for a file that is not there.
    if (!QFileInfo::exists(path)) {
        done(false, QStringLiteral("file do not exits."));
        return;
    }
    // The device gets the bare file name, without the host's folder.
    const QString fileName = QFileInfo(path).fileName();
    ZAV_LOG(Debug) << "trans " << path << " to " << fileName;
    // The callback holds this watch and checks it first, so an upload that reports after this
    // object has gone neither logs nor calls done.
    const ZAVLifeWatch watch = m_life.Watch();
    m_upload->TransferFile(
        path, fileName,
        [watch, done, path, fileName](bool ok, int code, const QJsonObject &) {
            if (!watch)
                return;
            // The callback can come several times for one upload, while done must run once: only
            // success and the two final codes, -2 for a failed file check and -1 for other
            // failures, are passed on.
            if (ok) {
                ZAV_LOG(Debug) << "trans " << fileName << " success ";
                done(true, QString());
            } else if (code == -2) {
                done(false, QStringLiteral("transfer %1 to %2 failed: file check error").arg(path, fileName));
            } else if (code == -1) {
                done(false, QStringLiteral("transfer %1 to %2 failed.").arg(path, fileName));
            }
            // Other codes are the upload's progress: not for the front end.
        },
        0);
}

// ---------------------------------------------------------------------------------------------
// The manager

ZAVPerceiveMgr::ZAVPerceiveMgr(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &link,
                               tagDEVICE_ATTRIBUTE &attribute)
    : QObject(nullptr), m_attribute(attribute)
{
    // The sender and receiver passed in serve the block commands alone; the uploads run from the
    // fixed host endpoint to the two fixed processor endpoints.
    m_commands = std::make_shared<ZAVPerceiveCommandSet>(sender, receiver, link, m_life.Watch().Hook());
    connect(m_commands.get(), &ZAVPerceiveCommandSet::sigDistanceTestResult, this, &ZAVPerceiveMgr::sigDistanceTestResult);
    m_direct = std::make_shared<ZAVPerceiveTtansfer>(m_commands);
    // m_2aMaster and m_master address the same processor but each has its own uploader; which one
    // is used depends on the setting that names the product.
    m_2aMaster = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveMaster, link);
    m_2aSlave = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveSlave, link);
    m_master = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveMaster, link);
}

ZAVPerceiveMgr::~ZAVPerceiveMgr() = default;

QString ZAVPerceiveMgr::CalibrationFolder() { return QCoreApplication::applicationDirPath(); }

void ZAVPerceiveMgr::TransCaliFile(const QJsonObject &, Reply reply)
{
    // Tested before anything is built, since setting m_job below would destroy the running
    // request's job.
    if (IsBusy()) {
        ZAV_LOG(Error) << "transfer is busy.";
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
        return;
    }
    const QString name = m_attribute.device_name;
    const QString folder = CalibrationFolder();
    const bool on2A = ZAVUpgradeSettings::Has("perceive_2a_products", name);
    const bool onMaster = ZAVUpgradeSettings::Has("perceive_master_products", name);
    std::vector<ZAVSteps::Step> steps;
    if (on2A || onMaster) {
        if (on2A) {
            // The table gives the order of sending: three files for the master, then three for the
            // slave. Absent files are skipped, so with only cali_ab.txt and cali_gh.txt present
            // there are two steps, one to each processor.
            const std::pair<const char *, const char *> files[] = {
                {"/cali_ab.txt", k2AMaster}, {"/cali_cd.txt", k2AMaster}, {"/cali_ef.txt", k2AMaster},
                {"/cali_gh.txt", k2ASlave},  {"/cali_ij.txt", k2ASlave},  {"/cali_kl.txt", k2ASlave}};
            for (const auto &file : files) {
                if (QFileInfo::exists(folder + QLatin1String(file.first)))
                    steps.push_back(FileStep(folder + QLatin1String(file.first), QLatin1String(file.second)));
            }
            // With none of the six files present, one step is still queued for cali_ab.txt, so
            // that the request ends with the uploader's missing-file error.
            if (steps.empty())
                steps.push_back(FileStep(folder + QStringLiteral("/cali_ab.txt"), QLatin1String(k2AMaster)));
        }
        // A product named in both settings gets this step after its 2A files, and a failure among
        // those keeps it from running.
        if (onMaster)
            steps.push_back(FileStep(folder + QStringLiteral("/cali_ab.txt"), QLatin1String(kMaster)));
    } else if (ZAVUpgradeSettings::Has("perceive_direct_products", name)) {
        const QString path = folder + QStringLiteral("/cali_cd.txt");
        // The step holds its own share of the transfer and does not reach it through the manager.
        const std::shared_ptr<ZAVPerceiveTtansfer> direct = m_direct;
        steps.push_back({0, [direct, path](ZAVSteps::Next next) {
                             direct->Transfer(path, [next](bool ok, const QString &message) {
                                 next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, message));
                             });
                         }});
    } else {
        // An unsupported product also becomes a job, with one step that fails, so its reply is
        // formed in the same place as the others.
        const QString message = QStringLiteral("%1 do not support transfer calibration file.").arg(name);
        steps.push_back({0, [message](ZAVSteps::Next next) { next(ZAVSteps::Answer::Fail(0, message)); }});
    }
    m_job = std::make_unique<ZAVJob>(this, [reply](const ZAVJob::Result &result) {
        // A manager destroyed meanwhile answers nothing.
        if (result.end == ZAVJob::End::OwnerGone)
            return;
        if (result.Succeeded()) {
            ZAV_LOG(Error) << "transfer calibration file success";
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
        } else {
            ZAV_LOG(Error) << "transfer calibration file failed: " << result.message;
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                              {QStringLiteral("ERROR_MESSAGE"), result.message}});
        }
    });
    ZAVSteps::RunJob(*m_job, std::move(steps), this);
}

// Wraps the chosen uploader's callback as the step's answer. The uploader is picked when the step
// runs: the two 2A links by name, and another link by looking up the product in the master setting
// again. If that lookup fails, the step fails and with it the request.
ZAVSteps::Step ZAVPerceiveMgr::FileStep(const QString &path, const QString &link)
{
    return {0, [this, path, link](ZAVSteps::Next next) {
        const auto answer = [next](bool ok, const QString &message) {
            next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, message));
        };
        if (link == QLatin1String(k2AMaster))
            m_2aMaster->Transfer(path, answer);
        else if (link == QLatin1String(k2ASlave))
            m_2aSlave->Transfer(path, answer);
        else if (ZAVUpgradeSettings::Has("perceive_master_products", m_attribute.device_name) && m_master)
            m_master->Transfer(path, answer);
        else
            answer(false, QStringLiteral("uknow link"));
    }};
}

void ZAVPerceiveMgr::FinishTrans(bool ok, const QString &message)
{
    // Also covers the time before the first request, when m_job is still null.
    if (!IsBusy())
        return;
    if (ok)
        m_job->Succeed();
    else
        m_job->Fail(0, message);
}

void ZAVPerceiveMgr::DoDistanceTest() { m_commands->DoDistanceTest(); }
