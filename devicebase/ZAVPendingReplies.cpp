/*
 * Each tracked request becomes an entry shared by the wrapper handed out and the map of open
 * requests, so either side can settle it: the wrapper's first call takes it out of the map,
 * FailAll marks it failed and answers it. The wrapper holds the map weakly, so answers still pass
 * through once the tracker has gone.
 */
#include "ZAVPendingReplies.h"

#include <cstdint>
#include <map>

namespace {

struct Entry
{
    ZAVPendingReplies::Reply reply;
    bool heard = false;
    bool failed = false;
};

} // namespace

struct ZAVPendingReplies::State
{
    std::map<uint64_t, std::shared_ptr<Entry>> open;
    uint64_t next = 1;
};

ZAVPendingReplies::ZAVPendingReplies() : m_state(std::make_shared<State>()) {}

ZAVPendingReplies::~ZAVPendingReplies() = default;

ZAVPendingReplies::Reply ZAVPendingReplies::Track(const Reply &reply)
{
    const uint64_t id = m_state->next++;
    auto entry = std::make_shared<Entry>();
    entry->reply = reply;
    m_state->open.emplace(id, entry);
    const std::weak_ptr<State> state = m_state;
    return [state, entry, id](const QJsonObject &answer) {
        // FailAll sets this before it writes, so an answer arriving while the failure is being
        // written is dropped too.
        if (entry->failed)
            return;
        if (!entry->heard) {
            entry->heard = true;
            if (const std::shared_ptr<State> held = state.lock())
                held->open.erase(id);
        }
        // A copy: the reply may end the view, and with it this request's entry.
        const Reply forward = entry->reply;
        if (forward)
            forward(answer);
    };
}

void ZAVPendingReplies::FailAll(const QJsonObject &failure)
{
    // Taken first: a failure written may reach code that tracks a new request.
    std::map<uint64_t, std::shared_ptr<Entry>> open;
    open.swap(m_state->open);
    for (auto &item : open) {
        Entry &entry = *item.second;
        entry.failed = true;
        const Reply forward = entry.reply;
        if (forward)
            forward(failure);
    }
}

size_t ZAVPendingReplies::Count() const
{
    return m_state->open.size();
}
