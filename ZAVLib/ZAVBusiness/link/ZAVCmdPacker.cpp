/*
 * Keeps what the protocol versions' packers share: resetting the fields, settling a frame's
 * sequence number, and choosing the packer that parses a received frame.
 */
#include "ZAVCmdPacker.h"

#include "ZAVAppModel.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"

ZAVCmdPacker::~ZAVCmdPacker() = default;

void ZAVCmdPacker::ClearFields()
{
    sender = MODULE_ID();
    receiver = MODULE_ID();
    cmdSet = 0;
    ackType = 0;
    encryptType = 0;
    cmdId = 0;
    extension = 0;
    seqNumber = 0;
    payload.clear();
}

uint16_t ZAVCmdPacker::SettleSequence(int given) const
{
    // A counter value of 70000 goes out as 70000 - 65536 = 4464, so a reply has to be matched on
    // the shortened number.
    unsigned int value = static_cast<unsigned int>(given);
    if (given == 0 && ackType != kAckFrame)
        value = ZAVAppModel::instance().IncSequenceNumber();
    // The counter runs to 90000; only its low 16 bits exist on the wire.
    return static_cast<uint16_t>(value & 0xFFFF);
}

std::shared_ptr<ZAVCmdPacker> MakeCmdPacker(const ZAVCommand &command)
{
    switch (command.protocolType) {
    case 2:
        return std::make_shared<ZAVV1CmdPacker>(command.frame);
    case 4:
        return std::make_shared<ZAVV3CmdPacker>(command.frame);
    default:
        return std::make_shared<ZAVV1CmdPacker>();
    }
}
