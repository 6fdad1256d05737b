/*
 * Holds the state of one series of local upgrades and writes its text log. ParseRequest starts a
 * series by resetting the counters and storing the request; after it the caller marks the series
 * active. NextFirmPath then picks the file and counts the run, and RecordRunResult files the
 * result under that run's number, so it has to follow NextFirmPath. The log stream is kept apart
 * from the other state: Reset does not close it, and a caller ending a series calls CloseLogFile
 * as well.
 */
#include "ZAVModkitLocalUpgradeMgr.h"

#include "ZAVClock.h"
#include "ZAVLogger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>

#include <memory>

namespace {

// The series log stream of the process: one file at a time.
std::unique_ptr<QFile> &LogStream()
{
    static std::unique_ptr<QFile> stream;
    return stream;
}

} // namespace

ZAVModkitLocalUpgradeMgr &ZAVModkitLocalUpgradeMgr::Instance()
{
    static ZAVModkitLocalUpgradeMgr instance;
    return instance;
}

bool ZAVModkitLocalUpgradeMgr::ThirdPartyOf(const QJsonObject &request)
{
    const QJsonValue value = request.value(QStringLiteral("third_party"));
    if (value.isBool())
        return value.toBool();
    return value.isDouble() && value.toDouble() != 0;
}

bool ZAVModkitLocalUpgradeMgr::ParseRequest(const QJsonObject &request)
{
    if (request.isEmpty())
        return false;
    // Reset leaves type, position and third_party alone, but they are all assigned below, so
    // nothing of an earlier request remains.
    Reset();
    request_.path.clear();
    const QJsonValue paths = request.value(QStringLiteral("path"));
    if (paths.isArray()) {
        for (const QJsonValue &p : paths.toArray())
            request_.path << p.toString();
    }
    request_.type = static_cast<uint8_t>(request.value(QStringLiteral("type")).toInt(0) & 0xFF);
    request_.position = static_cast<uint8_t>(request.value(QStringLiteral("position")).toInt(0) & 0xFF);
    request_.third_party = ThirdPartyOf(request);
    request_.upgrade_policy = static_cast<uint8_t>(request.value(QStringLiteral("upgrade_policy")).toInt(0) & 0xFF);
    // Read as a double because toInt would give the default for a count beyond 32 bits.
    request_.upgrade_cnt = static_cast<int64_t>(request.value(QStringLiteral("upgrade_cnt")).toDouble(0));
    return true;
}

void ZAVModkitLocalUpgradeMgr::Reset()
{
    action_ = kContinue;
    active_ = false;
    run_count_ = 0;
    succeeded_runs_.clear();
    failed_runs_.clear();
    log_path_.clear();
    current_path_.clear();
    request_.upgrade_policy = 1;
    request_.upgrade_cnt = 0;
    request_.path.clear();
}

QString ZAVModkitLocalUpgradeMgr::NextFirmPath()
{
    if (request_.path.isEmpty()) {
        current_path_.clear();
        return current_path_;
    }
    // Taken before the count goes up: with three files, runs 1 to 4 use entries 0, 1, 2 and 0.
    const uint64_t index = run_count_ % static_cast<uint64_t>(request_.path.size());
    ++run_count_;
    current_path_ = request_.path.at(static_cast<int>(index));
    return current_path_;
}

void ZAVModkitLocalUpgradeMgr::RecordRunResult(bool success)
{
    (success ? succeeded_runs_ : failed_runs_).append(run_count_);
}

void ZAVModkitLocalUpgradeMgr::OpenLogFile()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                           QStringLiteral("/modkit_upgrade_log");
    log_path_ = folder;
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        ZAV_LOG(Warning) << "local upgrade log folder cannot be made: " << folder;
    std::unique_ptr<QFile> &stream = LogStream();
    // Lines keep going to the file that is already open, and the path reported is then the folder.
    if (stream && stream->isOpen())
        return;
    const QString path = folder + QLatin1Char('/') +
                         ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy_MM_dd@HH_mm_ss")) +
                         QStringLiteral(".log");
    log_path_ = path;
    stream = std::make_unique<QFile>(path);
    if (!stream->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ZAV_LOG(Warning) << "local upgrade log cannot be opened: " << path;
        // Without a stream WriteLog drops its text, so a log that cannot be opened does not stop
        // the series.
        stream.reset();
    }
}

void ZAVModkitLocalUpgradeMgr::WriteLog(const QString &text)
{
    std::unique_ptr<QFile> &stream = LogStream();
    if (!stream || !stream->isOpen())
        return;
    // The flush lets the log be read while the series is still going.
    stream->write(text.toUtf8());
    stream->flush();
}

void ZAVModkitLocalUpgradeMgr::CloseLogFile()
{
    std::unique_ptr<QFile> &stream = LogStream();
    if (stream)
        stream->close();
    stream.reset();
}

QString ZAVModkitLocalUpgradeMgr::LineHead()
{
    return QStringLiteral("[%1]\t").arg(ZAVClock::Current()->WallNow().toString(QStringLiteral("MM/dd HH:mm:ss.zzz")));
}
