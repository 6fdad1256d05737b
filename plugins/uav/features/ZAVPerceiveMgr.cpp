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

const char *const k2AMaster = "2A_master";
const char *const k2ASlave = "2A_slave";
const char *const kMaster = "master";
const MODULE_ID kHost(10, 0);
const MODULE_ID kPerceiveMaster(18, 4);
const MODULE_ID kPerceiveSlave(18, 5);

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
    if (!m_stream.isEmpty()) {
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
    m_done = std::move(done);
    const QByteArray content = file.readAll();
    m_stream = QByteArray(4, '\0') + content;
    PutLe32(m_stream.data(), static_cast<uint32_t>(content.size()));
    m_offset = 0;
    TransNext();
}

void ZAVPerceiveTtansfer::TransNext()
{
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(m_stream.size()) - m_offset, kBlockData);
    std::vector<char> payload(kBlockHeader + n, '\0');
    PutLe32(payload.data() + 4, m_offset);
    PutLe32(payload.data() + 8, n);
    std::copy_n(m_stream.constData() + m_offset, n, payload.data() + kBlockHeader);
    m_offset += n;

    const ZAVLifeWatch watch = m_life.Watch();
    Callbacks<PERCEIVE_WRITE_RSP> callbacks;
    callbacks.success = [this, watch](const PERCEIVE_WRITE_RSP &) {
        if (!watch)
            return;
        if (m_offset < static_cast<uint32_t>(m_stream.size()))
            TransNext();
        else
            TransFinish(true, QString());
    };
    callbacks.failure = [this, watch](int code, const PERCEIVE_WRITE_RSP *) {
        if (watch)
            TransFinish(false, QStringLiteral("write data filed with err code from device: %1").arg(code));
    };
    callbacks.timeout = [this, watch]() {
        if (watch)
            TransFinish(false, QStringLiteral("write data timeout"));
    };
    m_commands->WriteData(payload, callbacks);
}

void ZAVPerceiveTtansfer::TransFinish(bool ok, const QString &message)
{
    m_stream.clear();
    m_offset = 0;
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(ok, message);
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
    if (!QFileInfo::exists(path)) {
        done(false, QStringLiteral("file do not exits."));
        return;
    }
    const QString fileName = QFileInfo(path).fileName();
    ZAV_LOG(Debug) << "trans " << path << " to " << fileName;
    const ZAVLifeWatch watch = m_life.Watch();
    m_upload->TransferFile(
        path, fileName,
        [watch, done, path, fileName](bool ok, int code, const QJsonObject &) {
            if (!watch)
                return;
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
    m_commands = std::make_shared<ZAVPerceiveCommandSet>(sender, receiver, link, m_life.Watch().Hook());
    connect(m_commands.get(), &ZAVPerceiveCommandSet::sigDistanceTestResult, this, &ZAVPerceiveMgr::sigDistanceTestResult);
    m_direct = std::make_shared<ZAVPerceiveTtansfer>(m_commands);
    m_2aMaster = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveMaster, link);
    m_2aSlave = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveSlave, link);
    m_master = std::make_shared<ZAVPerceive2ATtansfer>(kHost, kPerceiveMaster, link);
}

ZAVPerceiveMgr::~ZAVPerceiveMgr() = default;

QString ZAVPerceiveMgr::CalibrationFolder() { return QCoreApplication::applicationDirPath(); }

IZAVPerceiveTtansfer::Done ZAVPerceiveMgr::Bound(void (ZAVPerceiveMgr::*fn)(bool, const QString &))
{
    const ZAVLifeWatch watch = m_life.Watch();
    return [this, watch, fn](bool ok, const QString &message) {
        if (watch)
            (this->*fn)(ok, message);
    };
}

void ZAVPerceiveMgr::TransCaliFile(const QJsonObject &, Reply reply)
{
    if (m_busy) {
        ZAV_LOG(Error) << "transfer is busy.";
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}});
        return;
    }
    m_reply = std::move(reply);
    m_busy = true;
    const QString name = m_attribute.device_name;
    const QString folder = CalibrationFolder();
    const bool on2A = ZAVUpgradeSettings::Has("perceive_2a_products", name);
    const bool onMaster = ZAVUpgradeSettings::Has("perceive_master_products", name);
    if (on2A || onMaster) {
        m_queue.clear();
        if (on2A) {
            const std::pair<const char *, const char *> files[] = {
                {"/cali_ab.txt", k2AMaster}, {"/cali_cd.txt", k2AMaster}, {"/cali_ef.txt", k2AMaster},
                {"/cali_gh.txt", k2ASlave},  {"/cali_ij.txt", k2ASlave},  {"/cali_kl.txt", k2ASlave}};
            for (const auto &file : files) {
                if (QFileInfo::exists(folder + QLatin1String(file.first)))
                    m_queue.emplace_back(folder + QLatin1String(file.first), QLatin1String(file.second));
            }
            if (m_queue.empty())
                m_queue.emplace_back(folder + QStringLiteral("/cali_ab.txt"), QLatin1String(k2AMaster));
        }
        if (onMaster)
            m_queue.emplace_back(folder + QStringLiteral("/cali_ab.txt"), QLatin1String(kMaster));
        TransNextFile();
    } else if (ZAVUpgradeSettings::Has("perceive_direct_products", name)) {
        m_direct->Transfer(folder + QStringLiteral("/cali_cd.txt"), Bound(&ZAVPerceiveMgr::FinishTrans));
    } else {
        FinishTrans(false, QStringLiteral("%1 do not support transfer calibration file.").arg(name));
    }
}

void ZAVPerceiveMgr::TransNextFile()
{
    const auto entry = m_queue.front();
    m_queue.pop_front();
    if (entry.second == QLatin1String(k2AMaster))
        m_2aMaster->Transfer(entry.first, Bound(&ZAVPerceiveMgr::OnTransFileResult));
    else if (entry.second == QLatin1String(k2ASlave))
        m_2aSlave->Transfer(entry.first, Bound(&ZAVPerceiveMgr::OnTransFileResult));
    else if (ZAVUpgradeSettings::Has("perceive_master_products", m_attribute.device_name) && m_master)
        m_master->Transfer(entry.first, Bound(&ZAVPerceiveMgr::OnTransFileResult));
    else
        FinishTrans(false, QStringLiteral("uknow link"));
}

void ZAVPerceiveMgr::OnTransFileResult(bool ok, const QString &message)
{
    if (!ok)
        FinishTrans(false, message);
    else if (m_queue.empty())
        FinishTrans(true, message);
    else
        TransNextFile();
}

void ZAVPerceiveMgr::FinishTrans(bool ok, const QString &message)
{
    Reply reply = std::move(m_reply);
    m_reply = nullptr;
    m_busy = false;
    if (!reply)
        return;
    if (ok) {
        ZAV_LOG(Error) << "transfer calibration file success";
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    } else {
        ZAV_LOG(Error) << "transfer calibration file failed: " << message;
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("ERROR_MESSAGE"), message}});
    }
}

void ZAVPerceiveMgr::DoDistanceTest() { m_commands->DoDistanceTest(); }
