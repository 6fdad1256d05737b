#pragma once
#include "ZAVCommandTable.h"
#include "ZAVExport.h"

#include <QJsonObject>

#include <cstddef>
#include <memory>

// The requests of one view that a manager holds and has not answered yet. The view hands the
// manager Track(reply) in place of the request's own reply. When the device behind the manager
// goes, FailAll answers every request that has heard nothing, once, with the failure given, and
// whatever the manager would still send to those is dropped. A request that has heard a reply is
// no longer held (later replies to it, progress say, pass through as before).
//
// Main thread only, like the views.
class ZAV_EXPORT ZAVPendingReplies
{
public:
    using Reply = ZAVCommandTable::Reply;

    ZAVPendingReplies();
    ~ZAVPendingReplies();
    ZAVPendingReplies(const ZAVPendingReplies &) = delete;
    ZAVPendingReplies &operator=(const ZAVPendingReplies &) = delete;

    // A reply that passes everything on to reply and marks the request answered at its first call.
    Reply Track(const Reply &reply);
    // Answers each request still unanswered with failure; they are held no more.
    void FailAll(const QJsonObject &failure);
    // Requests unanswered so far.
    size_t Count() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
