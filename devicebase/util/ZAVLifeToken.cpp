/*
 * Token and watches share one atomic flag, so lowering it once reaches all of them.
 */
#include "ZAVLifeToken.h"

ZAVLifeToken::ZAVLifeToken() : m_state(std::make_shared<std::atomic<bool>>(true)) {}

ZAVLifeToken::~ZAVLifeToken() { Revoke(); }

ZAVLifeWatch ZAVLifeToken::Watch() const { return ZAVLifeWatch(m_state); }

bool ZAVLifeToken::IsAlive() const { return m_state->load(std::memory_order_acquire); }

void ZAVLifeToken::Revoke() { m_state->store(false, std::memory_order_release); }

void ZAVLifeToken::Renew()
{
    // Lowered before the swap, since earlier watches keep the old flag.
    m_state->store(false, std::memory_order_release);
    m_state = std::make_shared<std::atomic<bool>>(true);
}
