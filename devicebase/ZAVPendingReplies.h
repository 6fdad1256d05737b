#pragma once
#include "ZAVCommandTable.h"
#include "ZAVExport.h"

#include <QJsonObject>

#include <cstddef>
#include <memory>

// The requests of one owner (a view, a manager) that wait for their answer, in two kinds.
//
// Track(reply) stands for a request a view hands a manager in place of its own reply: it is held
// until its first answer (later answers, progress say, pass through as before). When the device
// behind the manager goes, FailAll answers every tracked request that has heard nothing, once,
// with the failure given, and whatever the manager would still send to those is dropped. A tracked
// reply that outlives its owner passes its answers on to the reply it was given.
//
// Hold(reply, whenEnded) stands for a request answered at most once: by its own end or, when the
// owner ends it (EndAll or FailAll: its device went; or the owner goes), with the answer it was held
// with. A held reply called after it was answered, or after the owner is gone, does nothing.
//
// Main thread only.
class ZAV_EXPORT ZAVPendingReplies
{
public:
    using Reply = ZAVCommandTable::Reply;

    ZAVPendingReplies();
    // Ends every held request still pending; tracked ones are left to their replies.
    ~ZAVPendingReplies();
    ZAVPendingReplies(const ZAVPendingReplies &) = delete;
    ZAVPendingReplies &operator=(const ZAVPendingReplies &) = delete;

    // A reply that passes everything on to reply and marks the request answered at its first call.
    Reply Track(const Reply &reply);
    // The reply of a new held request; an empty reply is held all the same (it is never called).
    Reply Hold(Reply reply, QJsonObject whenEnded);
    // Answers each request still unanswered, once: a tracked one with failure, a held one with the
    // answer it was held with. None is held any more.
    void FailAll(const QJsonObject &failure);
    // Answers each held request still pending with the answer it was held with, once.
    void EndAll();
    // Requests unanswered so far, of both kinds.
    size_t Count() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
