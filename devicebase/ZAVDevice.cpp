#include "ZAVDevice.h"

#include <atomic>

namespace {

// Claims are numbered process-wide, so a claim never matches one of another object, even one
// that lived at the same address before.
uint64_t NextClaim()
{
    static std::atomic<uint64_t> last{0};
    return ++last;
}

} // namespace

ZAVDevice::ZAVDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : QObject(nullptr),
      m_attribute(attribute ? std::move(attribute) : std::make_shared<tagDEVICE_ATTRIBUTE>())
{
    ClaimAttribute();
}

ZAVDevice::~ZAVDevice()
{
    if (m_attribute->m_owner == m_claim)
        m_attribute->Reset();
}

void ZAVDevice::ClaimAttribute()
{
    m_claim = NextClaim();
    m_attribute->m_owner = m_claim;
}

void ZAVDevice::Init()
{
}

void ZAVDevice::UnInit()
{
}

void ZAVDevice::LoginReady()
{
}
