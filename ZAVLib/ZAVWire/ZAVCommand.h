#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QMetaType>
#include <cstdint>

// One frame as it travels between the packers, the request/reply engine, the decoders and the
// command sets. Plain copyable value; registered with Qt as "ZAVCommand" for queued signals.
struct ZAV_EXPORT ZAVCommand
{
    // 2: V1 frame, 4: V3 frame, 0: no frame.
    int protocolType = 0;
    // The whole frame in clear, start byte to CRC16; a received V1 frame descrambled, with a
    // CRC16 that is valid for the clear bytes.
    QByteArray frame;
    // The bytes written to the device: the frame, scrambled for V1 encrypt types 3 and 15.
    // Empty in frames that were received.
    QByteArray wireFrame;
    uint16_t seqNumber = 0;
};

Q_DECLARE_METATYPE(ZAVCommand)
