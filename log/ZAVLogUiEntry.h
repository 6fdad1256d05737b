#pragma once
#include "ZAVExport.h"
#include "ZAVLogItem.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Where every finished log line enters the log-window feed. It moves the line onto its own
// thread, marks progress lines for replacement, takes the module column as the line's tag, and
// paces the page "cmd" to one line per 50 ms of the process clock from a thread of its own.
class ZAV_EXPORT ZAVLogUiEntry : public QObject
{
    Q_OBJECT
public:
    // Waits between two "cmd" lines; tests pass their own to step the pacing by hand. By default
    // the drain thread waits until ZAVClock has moved on by that much (or the entry goes).
    using Pace = std::function<void(int ms)>;

    explicit ZAVLogUiEntry(QObject *parent = nullptr, Pace pace = Pace(), int paceMs = 50,
                           int waitSliceMs = 10);
    ~ZAVLogUiEntry() override;

    // Called by ZAVLogger for each finished line; emits HasMsgtoAdd only while a
    // ZAVLogUiService exists.
    void Forward(const QString &page, const QString &msg, const QString &lv);
    // Whether forwarded lines reach a viewer (a ZAVLogUiService exists).
    bool Feeds() const;

    // Queue bound of the page "cmd": past it the waiting lines are dropped.
    static constexpr size_t kMaxCmdQueue = 1000;

signals:
    void HasMsgtoAdd(QString page, QString msg, QString lv);

public slots:
    void SafeAdd(QString page, QString msg, QString lv);

private:
    void DrainCmdQueue();
    void PaceOnClock(int ms);

    QMap<QString, bool> replace_next;
    std::atomic<bool> running{false};
    std::shared_ptr<std::thread> drain_thread;
    std::mutex queue_mutex;
    std::condition_variable queue_wake;
    std::deque<ZAVLogItem> cmd_queue;
    Pace m_pace;
    int m_paceMs;
    int m_waitSliceMs;
    // When the line now being paced was handed on; only the drain thread touches it.
    int64_t m_sentAtMs = 0;
    std::shared_ptr<class ZAVClock> m_sentClock;
};
