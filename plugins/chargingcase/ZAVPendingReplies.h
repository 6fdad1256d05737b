#pragma once
#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// The front-end requests of one owner that wait for their device: each is answered at most once,
// by its own end or, when the owner ends them (its device went, the owner goes), with the answer
// it was given for that case. A reply called after it was answered, or after the owner is gone,
// does nothing. Main thread only.
class ZAVPendingReplies
{
public:
    using Reply = std::function<void(const QJsonObject &)>;

    ZAVPendingReplies();
    // Ends every request still pending.
    ~ZAVPendingReplies();
    ZAVPendingReplies(const ZAVPendingReplies &) = delete;
    ZAVPendingReplies &operator=(const ZAVPendingReplies &) = delete;

    // The reply of a new pending request; an empty reply is held all the same (it is never called).
    Reply Hold(Reply reply, QJsonObject whenEnded);
    // Every pending request is answered with its end answer, once.
    void EndAll();
    size_t Count() const;

private:
    struct Pending
    {
        Reply reply;
        QJsonObject whenEnded;
    };
    struct State
    {
        std::map<uint64_t, Pending> open;
        uint64_t next = 1;
    };
    std::shared_ptr<State> m_state;
};
