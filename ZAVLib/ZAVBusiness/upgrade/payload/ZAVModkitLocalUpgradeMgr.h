#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

// The one repeated local payload upgrade of the process: the front end's request (firmware files,
// number of runs, policy), the run counters and the pending pause / continue / stop action, and
// the plain-text log of the series in "modkit_upgrade_log" under the application data folder.
// It sends nothing to devices and no events; the payload upgrader drives it.
//
// Main thread only.
class ZAV_EXPORT ZAVModkitLocalUpgradeMgr : public QObject
{
    Q_OBJECT
public:
    struct LocalUpgradeRequest
    {
        QStringList path;
        uint8_t type = 0;
        uint8_t position = 0;
        bool third_party = false;
        uint8_t upgrade_policy = 1; // 1: a failed run ends the series
        int64_t upgrade_cnt = 0;
    };
    // Pending actions of the front end.
    enum Action : int { kPause = 0, kContinue = 1, kStop = 2 };

    static ZAVModkitLocalUpgradeMgr &Instance();

    // The request's "third_party" (a payload of another maker): the front end sends it as a JSON
    // boolean or, as the payload events give it, a number; true for true or any number but 0.
    static bool ThirdPartyOf(const QJsonObject &request);

    // False for an empty object (nothing changes); otherwise Reset and the request's fields.
    bool ParseRequest(const QJsonObject &request);
    void Reset();
    void SetActive(bool active) { active_ = active; }
    bool IsActive() const { return active_; }

    // The next run's firmware in list order, starting again after the last; counts the run. An
    // empty list gives an empty path and counts nothing.
    QString NextFirmPath();
    QString GetCurrentFirmPath() const { return current_path_; }
    uint64_t GetRunCount() const { return run_count_; }
    int64_t GetUpgradeCnt() const { return request_.upgrade_cnt; }
    // Runs remain while the started runs differ from the requested count (all 64 bits).
    bool HasRunsLeft() const { return run_count_ != static_cast<uint64_t>(request_.upgrade_cnt); }
    void RecordRunResult(bool success);
    uint64_t GetSuccessCount() const { return static_cast<uint64_t>(succeeded_runs_.size()); }
    uint64_t GetFailCount() const { return static_cast<uint64_t>(failed_runs_.size()); }
    int GetAction() const { return action_; }
    void SetAction(int action) { action_ = action; }
    uint8_t GetUpgradePolicy() const { return request_.upgrade_policy; }
    uint8_t GetType() const { return request_.type; }
    uint8_t GetPosition() const { return request_.position; }
    bool IsThirdParty() const { return request_.third_party; }
    QStringList GetPathList() const { return request_.path; }

    // Makes the log folder and opens a new log file named after the local time; while one is
    // open, only the folder is noted.
    void OpenLogFile();
    // Written as UTF-8 and flushed when a log file is open; dropped otherwise.
    void WriteLog(const QString &text);
    void CloseLogFile();
    QString GetLogFilePath() const { return log_path_; }

    // The "[MM/dd HH:mm:ss.zzz]\t" head of every log line, at the injected clock's wall time.
    static QString LineHead();

private:
    ZAVModkitLocalUpgradeMgr() = default;

    LocalUpgradeRequest request_;
    int action_ = kContinue;
    bool active_ = false;
    uint64_t run_count_ = 0;
    QList<uint64_t> succeeded_runs_;
    QList<uint64_t> failed_runs_;
    QString log_path_;
    QString current_path_;
};
