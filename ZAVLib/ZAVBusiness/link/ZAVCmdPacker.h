#pragma once
#include "MODULE_ID.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QMetaType>
#include <cstdint>
#include <memory>
#include <vector>

// Header fields plus payload of one frame, and their translation to and from the wire. A command
// set fills a fresh packer of its protocol version for every frame it sends and packs it; frames
// that arrive are parsed back into a packer (MakeCmdPacker) whose fields the receiver reads.
class ZAV_EXPORT ZAVCmdPacker
{
public:
    // The reply level a command asks for (0, 1, 2); an ackType of 4 marks a frame that is itself
    // an ack.
    static constexpr uint32_t kAckFrame = 4;

    virtual ~ZAVCmdPacker();

    // Builds the frame from the fields into `command` (protocolType, frame, wireFrame, seqNumber).
    // A sequence number of 0 draws the next one from the application model's counter, except for
    // acks, which then go out with 0; only its low 16 bits reach the wire. False, with `command`
    // emptied and nothing to send, when the frame cannot be built: a payload too long for the
    // length field, or a scrambling key that is missing.
    virtual bool Pack(ZAVCommand &command, int seqNumber) = 0;
    // Replaces every field by those of a frame that a decoder has checked. Reads never go past
    // the bytes given: a frame shorter than its fixed header leaves the defaults and gives false.
    virtual bool Parse(const QByteArray &frame) = 0;
    // Builds the ack of a received request into `command`; false when none is built.
    virtual bool PackAck(ZAVCommand &command, const ZAVCommand &request) = 0;
    // 2 for V1, 4 for V3.
    virtual int ProtocolType() const = 0;

    MODULE_ID sender;
    MODULE_ID receiver;
    // Only the low 8 bits reach the wire.
    uint32_t cmdSet = 0;
    uint32_t ackType = 0;
    // V1: low 4 bits on the wire, 3 and 15 scramble the payload. V3: low 3 bits, never applied.
    uint32_t encryptType = 0;
    // Only the low 8 bits reach the wire.
    uint16_t cmdId = 0;
    // V3 only: the 4-bit address extension; the receiver's when packing, the sender's after Parse.
    uint8_t extension = 0;
    uint32_t seqNumber = 0;
    std::vector<uint8_t> payload;

protected:
    // Back to a default-constructed packer's fields.
    void ClearFields();
    // The sequence number a frame goes out with (see Pack).
    uint16_t SettleSequence(int seqNumber) const;
};

// A packer parsed from a received command: V1 for protocol type 2, V3 for 4, an empty V1 packer
// for anything else.
ZAV_EXPORT std::shared_ptr<ZAVCmdPacker> MakeCmdPacker(const ZAVCommand &command);

Q_DECLARE_METATYPE(std::shared_ptr<ZAVCmdPacker>)
