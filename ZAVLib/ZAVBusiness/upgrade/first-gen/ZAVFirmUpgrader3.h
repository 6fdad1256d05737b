#pragma once
#include "ZAVFirmUpgrader1.h"

#include <cstdint>

// The first-generation upgrader whose transfer follows its own count of blocks: after a 0xF0
// refusal it goes on with the block after the one it sent last, not with a number from the
// refusal. Everything else is ZAVFirmUpgrader1's.
class ZAV_EXPORT ZAVFirmUpgrader3 : public ZAVFirmUpgrader1
{
public:
    explicit ZAVFirmUpgrader3(IZAVUpgradeOwner *mgr);
    ~ZAVFirmUpgrader3() override;

    void ActionDoDataTransmission(uint32_t sequence, uint16_t block_size) override;

    int32_t PreSeq() const { return pre_seq_; }

private:
    // The block sent after the last acknowledgement; -1 before the first, so that a 0xF0 on
    // block 0 sends block 0 again.
    int32_t pre_seq_ = -1;
};
