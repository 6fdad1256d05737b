/*
 * Turns finished log lines into viewer items. Forward emits a signal, SafeAdd builds the item on
 * this object's thread, and the item goes straight to the viewer service, or for the page "cmd"
 * into a queue that DrainCmdQueue empties on its own thread. The queue is shared under
 * queue_mutex, while the per-page replace flags belong to SafeAdd alone.
 */
#include "ZAVLogUiEntry.h"

#include "ZAVClock.h"
#include "ZAVLogUiService.h"

#include <QRegExp>
#include <algorithm>
#include <chrono>

void ZAVLogger_ForgetEntry(ZAVLogUiEntry *entry);

ZAVLogUiEntry::ZAVLogUiEntry(QObject *parent, Pace pace, int paceMs, int waitSliceMs)
    : QObject(parent), m_pace(std::move(pace)), m_paceMs(paceMs), m_waitSliceMs(waitSliceMs)
{
    if (!m_pace)
        m_pace = [this](int ms) { PaceOnClock(ms); };
    // Runs directly when the emitting thread is this object's own and is queued to its event loop
    // otherwise, so replace_next needs no lock.
    connect(this, &ZAVLogUiEntry::HasMsgtoAdd, this, &ZAVLogUiEntry::SafeAdd, Qt::AutoConnection);
    // Set before the thread starts, or its loop could end at once.
    running = true;
    drain_thread = std::make_shared<std::thread>(&ZAVLogUiEntry::DrainCmdQueue, this);
}

ZAVLogUiEntry::~ZAVLogUiEntry()
{
    ZAVLogger_ForgetEntry(this);
    {
        // Cleared under the lock so that the drain thread cannot miss it between its check and its
        // wait.
        std::lock_guard<std::mutex> lock(queue_mutex);
        running = false;
    }
    queue_wake.notify_all();
    if (drain_thread && drain_thread->joinable())
        drain_thread->join();
    cmd_queue.clear();
}

void ZAVLogUiEntry::Forward(const QString &page, const QString &msg, const QString &lv)
{
    if (Feeds())
        emit HasMsgtoAdd(page, msg, lv);
}

bool ZAVLogUiEntry::Feeds() const
{
    return ZAVLogUiService::Exists();
}

void ZAVLogUiEntry::SafeAdd(QString page, QString msg, QString lv)
{
    auto flag = replace_next.find(page);
    if (flag == replace_next.end())
        flag = replace_next.insert(page, false);
    // The flag tells whether the page's last line was progress. After "start", the lines "\r10%",
    // "\r20%" and "done" go out as APPEND, REPLACE and REPLACE, and the next line appends again.
    // An empty message leaves the flag alone.
    const bool previous = flag.value();
    if (msg.isEmpty())
        return;
    const bool progress = msg.at(0) == QChar('\r');
    flag.value() = progress;

    ZAVLogItem item;
    item.page = page;
    item.level = lv;
    item.content = progress ? msg.mid(1) : msg;
    item.ext_op = previous ? QStringLiteral("REPLACE") : QStringLiteral("APPEND");
    // The first bracketed word counts, without trailing blanks: "[Usb  ] open" gets the tag "Usb".
    QRegExp tag(QStringLiteral("\\[(\\w+)\\s*\\]"));
    if (tag.indexIn(item.content) >= 0 && !tag.cap(1).isEmpty())
        item.tags << tag.cap(1);

    if (page != QLatin1String("cmd")) {
        ZAVLogUiService::SendIfExists(item);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        // Checked before the push, so 1001 lines can wait; the next one drops them all and is
        // queued alone.
        if (cmd_queue.size() > kMaxCmdQueue)
            cmd_queue.clear();
        cmd_queue.push_back(std::move(item));
    }
    queue_wake.notify_one();
}

void ZAVLogUiEntry::DrainCmdQueue()
{
    while (running) {
        ZAVLogItem item;
        {
            std::unique_lock<std::mutex> lock(queue_mutex);
            while (cmd_queue.empty()) {
                if (!running)
                    return;
                queue_wake.wait_for(lock, std::chrono::milliseconds(m_waitSliceMs));
            }
            if (!running)
                return;
            item = std::move(cmd_queue.front());
            cmd_queue.pop_front();
        }
        // The pause between lines counts from the hand-over, not from whenever this thread gets
        // to look at the clock again after it.
        m_sentClock = ZAVClock::Current();
        m_sentAtMs = m_sentClock->MonotonicMs();
        ZAVLogUiService::SendIfExists(item);
        m_pace(m_paceMs);
    }
}

void ZAVLogUiEntry::PaceOnClock(int ms)
{
    const std::shared_ptr<ZAVClock> clock = ZAVClock::Current();
    // The hand-over time was read from another clock and cannot be compared with this one.
    if (clock != m_sentClock)
        return;
    // Handed over at 1000 with a pace of 50, the line is due at 1050; at 1020, 30 ms are left.
    const int64_t due = m_sentAtMs + ms;
    std::unique_lock<std::mutex> lock(queue_mutex);
    while (running) {
        // Another clock installed meanwhile tells nothing about this due time: the pace is over.
        if (ZAVClock::Current() != clock)
            return;
        const int64_t left = due - clock->MonotonicMs();
        if (left <= 0)
            return;
        // A clock moved by hand wakes nobody: it is looked at again every slice.
        const int64_t slice = clock->IsManual() ? std::min<int64_t>(left, m_waitSliceMs) : left;
        // Releases the lock while waiting, so SafeAdd can still queue. A new line may wake it
        // early; the loop then works out the rest again.
        queue_wake.wait_for(lock, std::chrono::milliseconds(slice));
    }
}
