// Reply matching of V1 frames, beside the request/reply engine that uses it.
#include "command_basic.h"

#include "ZAVLogger.h"

bool command_basic::is_my_ack(const QByteArray &request, const QByteArray &reply)
{
    // Sender and receiver bytes: device type in bits 0-4, index in bits 5-7.
    if (request.size() < 13 || reply.size() < 13)
        return false;
    auto b = [](const QByteArray &f, int i) { return static_cast<uint8_t>(f[i]); };
    const uint8_t reqSender = b(request, 4), reqReceiver = b(request, 5);
    const uint8_t repSender = b(reply, 4), repReceiver = b(reply, 5);
    if (b(request, 10) != b(reply, 10))
        return b(request, 9) == 0x0B && b(request, 10) == 0x02;
    if ((reqReceiver & 0x1F) == (repSender & 0x1F) && (reqSender & 0x1F) == (repReceiver & 0x1F)) {
        // Accepted on the device types alone; an index mismatch is only worth a line.
        if (reqReceiver != repSender)
            ZAV_LOG_AS("ZAVV1CmdDecoder", Error) << "A Commnad type same but id is not matched!(1)";
        if (reqSender != repReceiver)
            ZAV_LOG_AS("ZAVV1CmdDecoder", Error) << "A Commnad type same but id is not matched!(2)";
        return true;
    }
    return reqReceiver == 0 || reqReceiver == 31;
}
