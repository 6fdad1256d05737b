#pragma once
#include "ZAVPayloadTracker.h"

class ZAVV3GeneralCommandSet;

// The payload tracker of the aircraft whose payloads are asked in V3 frames: the list,
// communication and register queries travel on a V3 general set, while the payload-changed push
// and its ack stay on V1 general sets. A push's position byte is the position itself; byte 3 of
// a communication reply is kept as each entry's link byte and as its host endpoint's extension
// (so such endpoints compare with their payload's name). No product type is read.
//
// Where a product has both trackers they write the one payload table of the attribute record,
// and each publication replaces it with the publishing tracker's own positions.
class ZAVV3PayloadDeviceMgr : public ZAVPayloadTracker
{
    Q_OBJECT
public:
    explicit ZAVV3PayloadDeviceMgr(tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVV3PayloadDeviceMgr() override;

protected:
    ZAVCommandBase &QuerySet() override;

private:
    std::unique_ptr<ZAVV3GeneralCommandSet> m_v3Set;
};
