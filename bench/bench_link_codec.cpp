// Throughput of the frame codec: decoding a realistic stream of mixed V1 and V3 frames (every
// block through both decoders, as the link does), measured against a plain CRC16 pass over the
// same bytes in the same run, and frames packed per second.
#include "ZAVChecksum.h"
#include "ZAVV1CmdDecoder.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdDecoder.h"
#include "ZAVV3CmdPacker.h"

#include "RateReporter.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace {

class Counter : public ZAVCmdDecoderListener
{
public:
    void OnCommandArrive(const ZAVCommand &command) override
    {
        ++frames;
        benchmark::DoNotOptimize(command.frame.constData());
    }
    long frames = 0;
};

// Pushes and replies as a device sends them: mostly V3 telemetry and replies with small to mid
// payloads, V1 replies (a sixth of them scrambled), an occasional large file-transfer block, and
// now and then a few bytes of line noise.
const QByteArray &Stream()
{
    static const QByteArray stream = [] {
        std::mt19937 rng(12345);
        QByteArray s;
        int seq = 1;
        while (s.size() < (1 << 20)) {
            const int kind = static_cast<int>(rng() % 100);
            std::vector<uint8_t> payload(kind < 5 ? 900 : rng() % 80);
            for (auto &b : payload)
                b = static_cast<uint8_t>(rng());
            ZAVCommand c;
            if (kind < 55) {
                ZAVV3CmdPacker p;
                p.sender = MODULE_ID(3, 6);
                p.receiver = MODULE_ID(10, 1);
                p.cmdSet = 0x03;
                p.cmdId = static_cast<uint16_t>(rng() % 256);
                p.payload = payload;
                p.Pack(c, seq++);
            } else {
                ZAVV1CmdPacker p;
                p.sender = MODULE_ID(3, 6);
                p.receiver = MODULE_ID(10, 1);
                p.cmdSet = 0x00;
                p.cmdId = static_cast<uint16_t>(rng() % 256);
                p.encryptType = kind % 6 == 0 ? 3 : 0;
                p.payload = payload;
                p.Pack(c, seq++);
            }
            s += c.wireFrame;
            if (kind == 99)
                s += QByteArray("\x00\x55\x13\x55", 4);
        }
        return s;
    }();
    return stream;
}

constexpr int kBlock = 512; // a typical USB bulk read

void BM_DecodeMixedStream(benchmark::State &state)
{
    const QByteArray &s = Stream();
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.constData());
    auto sink = std::make_shared<Counter>();
    ZAVV1CmdDecoder v1;
    ZAVV3CmdDecoder v3;
    v1.SetListener(sink);
    v3.SetListener(sink);
    for (auto _ : state) {
        for (int at = 0; at < s.size(); at += kBlock) {
            const int n = std::min(kBlock, s.size() - at);
            v1.Feed(bytes + at, n);
            v3.Feed(bytes + at, n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size());
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(sink->frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeMixedStream)->Unit(benchmark::kMillisecond);

void BM_Crc16SameBytes(benchmark::State &state)
{
    const QByteArray &s = Stream();
    const auto *bytes = reinterpret_cast<const uint8_t *>(s.constData());
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc16Update(bytes, static_cast<uint32_t>(s.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size());
}
BENCHMARK(BM_Crc16SameBytes)->Unit(benchmark::kMillisecond);

template <class Packer>
void PackFrames(benchmark::State &state, uint32_t encryptType, int seq)
{
    Packer p;
    p.sender = MODULE_ID(10, 1);
    p.receiver = MODULE_ID(3, 6);
    p.cmdSet = 0x00;
    p.cmdId = 0x01;
    p.ackType = 2;
    p.encryptType = encryptType;
    p.payload.assign(static_cast<size_t>(state.range(0)), 0x5A);
    ZAVCommand c;
    for (auto _ : state) {
        p.Pack(c, seq);
        benchmark::DoNotOptimize(c.wireFrame.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

// Sequence number 0 draws from the process's counter, as requests do.
void BM_PackV1(benchmark::State &state) { PackFrames<ZAVV1CmdPacker>(state, 0, 0); }
void BM_PackV1Scrambled(benchmark::State &state) { PackFrames<ZAVV1CmdPacker>(state, 3, 0); }
void BM_PackV3(benchmark::State &state) { PackFrames<ZAVV3CmdPacker>(state, 0, 0); }
BENCHMARK(BM_PackV1)->Arg(0)->Arg(32)->Arg(1000);
BENCHMARK(BM_PackV1Scrambled)->Arg(32);
BENCHMARK(BM_PackV3)->Arg(0)->Arg(32)->Arg(1000);

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("ZAV_KEYS_FILE"))
        setenv("ZAV_KEYS_FILE", ZAV_BENCH_KEYS_FILE, 0);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The mean over repetitions when there are some, else the single run.
    const double decode = Mean(reporter.rates["BM_DecodeMixedStream"]);
    const double crc = Mean(reporter.rates["BM_Crc16SameBytes"]);
    if (decode > 0 && crc > 0)
        std::printf("decode / CRC16 throughput: %.3f (%.1f MB/s against %.1f MB/s)\n", decode / crc, decode / 1e6,
                    crc / 1e6);
    benchmark::Shutdown();
    return 0;
}
