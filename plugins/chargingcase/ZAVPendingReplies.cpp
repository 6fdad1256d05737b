/*
 * Keeps the open replies in a shared state under ids that are not reused. The wrapper given out by
 * Hold has only a weak pointer and its id, so it can outlive the owner and finds nothing once its
 * entry is gone.
 */
#include "ZAVPendingReplies.h"

#include <utility>

ZAVPendingReplies::ZAVPendingReplies() : m_state(std::make_shared<State>())
{
}

ZAVPendingReplies::~ZAVPendingReplies()
{
    EndAll();
}

ZAVPendingReplies::Reply ZAVPendingReplies::Hold(Reply reply, QJsonObject whenEnded)
{
    const uint64_t id = m_state->next++;
    m_state->open[id] = Pending{std::move(reply), std::move(whenEnded)};
    const std::weak_ptr<State> weak = m_state;
    return [weak, id](const QJsonObject &answer) {
        const std::shared_ptr<State> state = weak.lock();
        if (!state)
            return;
        const auto it = state->open.find(id);
        if (it == state->open.end())
            return;
        // Moved out and erased before the call, so that a reply that calls back into this object
        // finds its entry already closed.
        const Reply reply = std::move(it->second.reply);
        state->open.erase(it);
        if (reply)
            reply(answer);
    };
}

void ZAVPendingReplies::EndAll()
{
    // Taken out first: an answer may start another request of the owner.
    std::map<uint64_t, Pending> open;
    open.swap(m_state->open);
    for (auto &entry : open)
        if (entry.second.reply)
            entry.second.reply(entry.second.whenEnded);
}

size_t ZAVPendingReplies::Count() const
{
    return m_state->open.size();
}
