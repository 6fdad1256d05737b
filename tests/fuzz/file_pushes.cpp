// Fuzzes the readers of the controller's log export over file pushes: the "/log" listing, the push
// record, and one file fetch driven by a program of pushes, request answers and moves of the clock.
// Byte 0 picks the reader; the rest is its input.
//
// Whatever the bytes: nothing is read past them; a kept name is a plain name that fits the file
// request; the fetch hands its sink the file's bytes in order, each placed by the offset of the
// push that carried it, never past the size it stated first, and ends at most once, a success only
// with every byte of that size.
#include "ZAVClock.h"
#include "ZAVJkqFileFetch.h"
#include "ZAVJkqLogWire.h"
#include "ZAVWireReader.h"

#include <QByteArray>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Listing(const uint8_t *data, size_t size)
{
    const std::vector<char> answer(data, data + size);
    const ZAVJkqLogWire::Listing listing = ZAVJkqLogWire::ParseListing(answer);
    const size_t entries = size_t(listing.names.size()) + size_t(listing.refused.size());
    Check(entries <= listing.stated);
    Check(listing.truncated || entries == listing.stated);
    size_t used = 4;
    for (const QByteArray &name : listing.names) {
        used += size_t(name.size()) + 2;
        Check(!name.isEmpty() && name.size() <= ZAVJkqLogWire::kMaxNameBytes);
        Check(!name.contains('/') && !name.contains('\\') && !name.contains(':') && !name.contains('\0'));
        Check(name != "." && name != "..");
        const std::vector<char> request = ZAVJkqLogWire::FileRequest(name, 7);
        Check(request.size() == 11 + size_t(name.size()));
        Check(uint8_t(request[9]) == name.size() + 1 && request.back() == '\0');
    }
    Check(listing.names.isEmpty() || used <= size);
}

void Push(const uint8_t *data, size_t size)
{
    const std::vector<char> payload(data, data + size);
    const ZAVJkqLogWire::Push push = ZAVJkqLogWire::ParsePush(payload);
    Check(push.valid == (size >= ZAVJkqLogWire::kPushHeaderSize));
    if (!push.valid)
        return;
    ZAVWireReader reader(data, size);
    uint8_t result = 0;
    uint32_t offset = 0, remaining = 0, length = 0;
    Check(reader.ReadInt(result) && reader.ReadInt(offset) && reader.ReadInt(remaining) && reader.ReadInt(length));
    Check(push.result == result && push.offset == offset && push.remaining == remaining && push.length == length);
    Check(size_t(push.data.size()) == size - ZAVJkqLogWire::kPushHeaderSize);
    Check(push.StatedSize() == uint64_t(offset) + length + remaining);
}

// The fetch's sink: what it was told, checked as it is told.
class Sink : public ZAVJkqFileFetch::Sink
{
public:
    Sink(bool refuse, bool failWrites) : m_refuse(refuse), m_failWrites(failWrites) {}
    bool Open(uint64_t size, QString &why) override
    {
        Check(!opened && bytes.isEmpty());
        opened = true;
        this->size = size;
        if (m_refuse)
            why = QStringLiteral("refused");
        return !m_refuse;
    }
    bool Write(const char *data, qint64 length) override
    {
        Check(opened && length > 0 && uint64_t(bytes.size()) + uint64_t(length) <= size);
        if (m_failWrites)
            return false;
        bytes.append(data, int(length));
        return true;
    }
    bool opened = false;
    uint64_t size = 0;
    QByteArray bytes;

private:
    bool m_refuse;
    bool m_failWrites;
};

// Program: a flags byte (bit 0: a request after every 3 pushes; bit 1: the sink refuses the size;
// bit 2: its writes fail), then ops: 0 a push (2-byte length, that many bytes), 1 the oldest
// pending request answered, 2 failed (a code byte), 3 timed out, 4 the clock moved (a byte of
// 50 ms steps).
void Fetch(const uint8_t *data, size_t size)
{
    static const std::shared_ptr<ZAVManualClock> clock = [] {
        auto c = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(c);
        return c;
    }();
    if (size < 1)
        return;
    const uint8_t flags = data[0];
    ZAVWireReader program(data + 1, size - 1);

    std::deque<Callbacks<uint8_t>> pending;
    ZAVJkqFileFetch::Options options;
    options.pushesPerRequest = (flags & 1) ? 3 : 0;
    QObject context;
    ZAVJkqFileFetch fetch(
        &context, [&pending](const std::vector<char> &request, const Callbacks<uint8_t> &callbacks) {
            Check(request.size() == 11 + 5 && request[0] == 0x03);
            pending.push_back(callbacks);
        },
        options);
    auto sink = std::make_shared<Sink>((flags & 2) != 0, (flags & 4) != 0);
    int ends = 0;
    bool succeeded = false;
    fetch.Start(QByteArrayLiteral("a.log"), sink, [&](bool ok, const QString &why) {
        ++ends;
        succeeded = ok;
        Check(ok == why.isEmpty());
    });

    uint8_t op = 0;
    while (program.ReadInt(op) && pending.size() < 4096) {
        const uint32_t before = fetch.Offset();
        switch (op % 5) {
        case 0: {
            uint16_t length = 0;
            if (!program.ReadInt(length))
                break;
            std::vector<char> payload(std::min<size_t>(length, program.Remaining()));
            Check(program.Copy(payload.data(), payload.size()));
            fetch.OnPush(payload);
            const uint32_t after = fetch.Offset();
            Check(after >= before);
            if (after != before) {
                const ZAVJkqLogWire::Push push = ZAVJkqLogWire::ParsePush(payload);
                Check(push.valid && push.result == 0 && push.offset <= before);
                Check(uint64_t(push.offset) + push.length == after && push.StatedSize() == sink->size);
                Check(sink->bytes.mid(int(before), int(after - before))
                      == push.data.mid(int(before - push.offset), int(after - before)));
            }
            break;
        }
        case 1:
        case 2:
        case 3: {
            uint8_t code = 1;
            if (op % 5 == 2 && !program.ReadInt(code))
                break;
            if (pending.empty())
                break;
            const Callbacks<uint8_t> callbacks = pending.front();
            pending.pop_front();
            if (op % 5 == 1 && callbacks.success)
                callbacks.success(uint8_t(0));
            else if (op % 5 == 2 && callbacks.failure)
                callbacks.failure(code, nullptr);
            else if (op % 5 == 3 && callbacks.timeout)
                callbacks.timeout();
            break;
        }
        default: {
            uint8_t steps = 0;
            if (program.ReadInt(steps))
                clock->AdvanceMs(int64_t(steps) * 50);
            break;
        }
        }
        Check(ends <= 1);
        Check(uint64_t(sink->bytes.size()) == fetch.Offset() || (ends == 1 && !succeeded));
        if (ends == 1)
            Check(!fetch.IsRunning());
        if (succeeded)
            Check(sink->opened && uint64_t(sink->bytes.size()) == sink->size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0] % 3) {
    case 0:
        Listing(data + 1, size - 1);
        break;
    case 1:
        Push(data + 1, size - 1);
        break;
    default:
        Fetch(data + 1, size - 1);
        break;
    }
    return 0;
}
