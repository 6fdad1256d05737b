/*
 * Gives the payload tracker a V3 general set and hands it to the base class through QuerySet; the
 * destructor stands here, where the set's type is complete.
 */
#include "ZAVV3PayloadDeviceMgr.h"

#include "ZAVV3GeneralCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVV3PayloadDeviceMgr::ZAVV3PayloadDeviceMgr(tagDEVICE_ATTRIBUTE &attribute)
    : ZAVPayloadTracker(attribute, Traits{"ZAVV3PayloadDeviceMgr", 0, true})
{
    m_v3Set = std::make_unique<ZAVV3GeneralCommandSet>(attribute.sender, attribute.module, attribute.cmd_io,
                                                       Watch().Hook());
}

ZAVV3PayloadDeviceMgr::~ZAVV3PayloadDeviceMgr() = default;

ZAVCommandBase &ZAVV3PayloadDeviceMgr::QuerySet()
{
    return *m_v3Set;
}
