// Fuzzes the frame decoders of both protocol versions with hostile byte streams: every block goes
// to both decoders, in blocks whose sizes the input chooses, tunnelled payloads are fed back as
// the decoder mediator does, and every delivered frame is parsed. A delivered frame must be a
// whole, checked frame of its version.
#include "ZAVChecksum.h"
#include "ZAVCmdPacker.h"
#include "ZAVV1CmdDecoder.h"
#include "ZAVV3CmdDecoder.h"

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

class FrameSink : public ZAVCmdDecoderListener
{
public:
    explicit FrameSink(int protocolType) : m_protocolType(protocolType) {}
    void OnCommandArrive(const ZAVCommand &command) override
    {
        const auto *bytes = reinterpret_cast<const uint8_t *>(command.frame.constData());
        const int size = command.frame.size();
        Check(command.protocolType == m_protocolType);
        Check(size >= (m_protocolType == 2 ? 13 : 21) && size <= 1024);
        Check(command.wireFrame.isEmpty());
        Check(Crc16Update(bytes, static_cast<uint32_t>(size)) == 0);
        Check(command.seqNumber == static_cast<uint16_t>(bytes[m_protocolType == 2 ? 6 : 9] |
                                                         bytes[m_protocolType == 2 ? 7 : 10] << 8));
        const auto packer = MakeCmdPacker(command);
        Check(packer->payload.size() == static_cast<size_t>(size - (m_protocolType == 2 ? 13 : 21)));
    }

private:
    int m_protocolType;
};

class Both : public ZAVDeviceIOListener
{
public:
    Both()
    {
        v1.SetListener(v1Sink);
        v3.SetListener(v3Sink);
        v1.SetRawListener(this);
        v3.SetRawListener(this);
    }
    void Feed(const uint8_t *data, int32_t length) override
    {
        v1.Feed(data, length);
        v3.Feed(data, length);
    }

    std::shared_ptr<FrameSink> v1Sink = std::make_shared<FrameSink>(2);
    std::shared_ptr<FrameSink> v3Sink = std::make_shared<FrameSink>(4);
    ZAVV1CmdDecoder v1;
    ZAVV3CmdDecoder v3;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the block size pattern; the rest is the stream.
    const uint8_t pattern = data[0];
    const uint8_t *stream = data + 1;
    const size_t n = size - 1;

    Both both;
    size_t at = 0;
    size_t block = 1 + (pattern & 0x3F);
    while (at < n) {
        const size_t take = std::min(block, n - at);
        both.Feed(stream + at, static_cast<int32_t>(take));
        at += take;
        if (pattern & 0x80)
            block = 1 + (block * 7 + 3) % 97;
    }

    // The parsers themselves take any bytes as a frame without reading past them.
    ZAVCommand raw;
    raw.frame = QByteArray(reinterpret_cast<const char *>(stream), static_cast<int>(n));
    for (int type : {2, 4}) {
        raw.protocolType = type;
        const auto packer = MakeCmdPacker(raw);
        Check(packer->payload.size() <= n);
    }
    return 0;
}
