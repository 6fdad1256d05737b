#include "ZAVPendingReplies.h"

#include <cstdint>
#include <map>
#include <utility>

namespace {

struct Entry
{
    ZAVPendingReplies::Reply reply;
    // Held: answered at most once, with whenEnded when the owner ends it.
    bool held = false;
    QJsonObject whenEnded;
    bool heard = false;
    bool failed = false;
};

using Open = std::map<uint64_t, std::shared_ptr<Entry>>;

} // namespace

struct ZAVPendingReplies::State
{
    Open open;
    uint64_t next = 1;
};

ZAVPendingReplies::ZAVPendingReplies() : m_state(std::make_shared<State>()) {}

ZAVPendingReplies::~ZAVPendingReplies()
{
    EndAll();
}

ZAVPendingReplies::Reply ZAVPendingReplies::Track(const Reply &reply)
{
    const uint64_t id = m_state->next++;
    auto entry = std::make_shared<Entry>();
    entry->reply = reply;
    m_state->open.emplace(id, entry);
    const std::weak_ptr<State> state = m_state;
    return [state, entry, id](const QJsonObject &answer) {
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

ZAVPendingReplies::Reply ZAVPendingReplies::Hold(Reply reply, QJsonObject whenEnded)
{
    const uint64_t id = m_state->next++;
    auto entry = std::make_shared<Entry>();
    entry->reply = std::move(reply);
    entry->held = true;
    entry->whenEnded = std::move(whenEnded);
    m_state->open.emplace(id, entry);
    const std::weak_ptr<State> weak = m_state;
    return [weak, id](const QJsonObject &answer) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        const auto it = state->open.find(id);
        if (it == state->open.end())
            return;
        const Reply forward = std::move(it->second->reply);
        state->open.erase(it);
        if (forward)
            forward(answer);
    };
}

void ZAVPendingReplies::FailAll(const QJsonObject &failure)
{
    // Taken first: a failure written may reach code that tracks a new request.
    Open open;
    open.swap(m_state->open);
    for (auto &item : open) {
        Entry &entry = *item.second;
        entry.failed = true;
        const Reply forward = entry.reply;
        if (forward)
            forward(entry.held ? entry.whenEnded : failure);
    }
}

void ZAVPendingReplies::EndAll()
{
    // Taken out first: an answer may start another request of the owner.
    Open held;
    for (auto it = m_state->open.begin(); it != m_state->open.end();) {
        if (it->second->held) {
            held.insert(*it);
            it = m_state->open.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &item : held) {
        const Reply forward = std::move(item.second->reply);
        if (forward)
            forward(item.second->whenEnded);
    }
}

size_t ZAVPendingReplies::Count() const
{
    return m_state->open.size();
}
