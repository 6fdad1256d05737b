// Fuzzes the pushes of the payload-kit, SDK, ADS-B, battery, perception and health-system sets:
// the input's first byte picks the set, its second the command id, the rest is the payload. Each
// push goes to the set's PushDataArrival as the command base hands it on, and the SDK pushes on
// to their readers. Whatever the bytes, nothing is read past the payload and every accepted
// chunk holds exactly what it claims.
#include "ZAVAdsbCommandSet.h"
#include "ZAVBatteryCommandSet.h"
#include "ZAVHealthSystemCommandSet.h"
#include "ZAVModkitCommandSet.h"
#include "ZAVPerceiveCommandSet.h"
#include "ZAVSdkCommandSet.h"
#include "ZAVV1CmdPacker.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Sets
{
    // No link: pushes are handed in directly, and nothing is ever sent.
    std::shared_ptr<ZAVCmdIo> none;
    ZAVCommandBase::Hook yes = [] { return true; };
    ZAVModkitCommandSet modkit{MODULE_ID(10, 0), MODULE_ID(4, 0), none, yes};
    ZAVSdkCommandSet sdk{MODULE_ID(10, 0), MODULE_ID(17, 4), none, yes};
    ZAVAdsbCommandSet adsb{MODULE_ID(10, 0), MODULE_ID(31, 1), none, yes};
    ZAVBatteryCommandSet battery{MODULE_ID(10, 0), MODULE_ID(11, 0), none, yes};
    ZAVPerceiveCommandSet perceive{MODULE_ID(10, 0), MODULE_ID(18, 4), none, yes};
    ZAVHealthSystemCommandSet health{MODULE_ID(10, 0), MODULE_ID(29, 0), none, yes};
    ZAVCommandBase *all[6] = {&modkit, &sdk, &adsb, &battery, &perceive, &health};

    Sets()
    {
        QObject::connect(&sdk, &ZAVSdkCommandSet::PushUploadFile, [](uint32_t, const std::vector<char> &p) {
            ZAVSdkFileChunk chunk;
            if (ZAVSdkReadFileChunk(p, chunk) && chunk.kind == ZAVSdkFileChunk::kData)
                Check(chunk.data.size() + 9 <= p.size());
        });
        QObject::connect(&sdk, &ZAVSdkCommandSet::PushUploadData, [](uint32_t, const std::vector<char> &p) {
            const ZAVSdkEventBatch batch = ZAVSdkReadUploadData(p);
            Check(batch.events.size() * 12 <= p.size());
            if (!batch.events.empty())
                Check(batch.ack.count.Value() == batch.events.size());
        });
        QObject::connect(&adsb, &ZAVAdsbCommandSet::PushFlashLog,
                         [](uint16_t, PUSH_FLASH_LOG, QByteArray frame) { Check(frame.size() >= 13 + 274); });
        QObject::connect(&modkit, &ZAVModkitCommandSet::PushKwStatus,
                         [](MODULE_ID, const PUSH_KW_STATUS &s) { Check(s.Name().size() <= 33); });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Sets sets;
    // A V1 frame carries no more than this; longer pushes never reach a set.
    if (size < 2 || size - 2 > static_cast<size_t>(ZAVV1CmdPacker::kMaxPayload))
        return 0;
    auto push = std::make_shared<ZAVV1CmdPacker>();
    push->sender = MODULE_ID(3, 1);
    push->receiver = MODULE_ID(10, 0);
    push->cmdId = data[1];
    push->seqNumber = size;
    push->payload.assign(data + 2, data + size);
    sets.all[data[0] % 6]->PushDataArrival(push);
    return 0;
}
