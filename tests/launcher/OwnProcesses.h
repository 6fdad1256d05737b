#pragma once
#include "ZAVProcessTable.h"

namespace launchertest {

// The processes that descend from one process (its children, theirs, and the orphans it adopts as
// their reaper), the process itself left out: the only ones the launcher's tests let it look at,
// so that the engine processes it ends can only be the test's own, whatever else runs on the
// machine under the same names (another test's service, a user's).
class OwnProcesses : public ZAVProcessTable::Scope
{
public:
    explicit OwnProcesses(qint64 root) : m_root(root) {}
    QList<qint64> ProcessIds() override;

private:
    qint64 m_root;
};

// Makes this process the reaper of every orphan among its descendants (a program started
// detached by one of them included), so that those stay its descendants. False when refused.
bool AdoptOrphans();

} // namespace launchertest
