// Fuzzes what the aircraft plug-in reads out of its devices' answers beyond the typed records:
// the payload-kit configurer's serial number of a product-information reply, the running version
// of a package-version reply, the items of a gimbal parameter reply (read through the types the
// request named) and of a parameter push, and the simulator bridge's fly-data push.
//
// Input: byte 0 picks the reader; the rest is the reply or push payload. For a parameter reply,
// byte 1 holds how many item types follow (at most 8), each an id byte and a type byte, and the
// rest is the reply. Every reader stops at the end of the bytes received; a value taken from an
// item is exactly that item's bytes.
//
// The seeds are payloads as tests/devsim/devsim_modkit.py, devsim_general.py and
// devsim_simulator.py answer and push them.
#include "ZAVGeneralRecords.h"
#include "ZAVModkitConfiger.h"
#include "ZAVSimulator.h"
#include "ZAVWireReader.h"
#include "value_wrapper.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void Serial(const std::vector<char> &bytes)
{
    const QString sn = ZAVModkitConfiger::SerialOfReply(bytes);
    if (bytes.size() < 2) {
        Check(sn.isEmpty());
        return;
    }
    const size_t length = size_t(uint8_t(bytes[0])) | size_t(uint8_t(bytes[1])) << 8;
    const QByteArray taken(bytes.data() + 2, int(std::min(length, bytes.size() - 2)));
    Check(sn == QString::fromLocal8Bit(taken));
}

void Version(const std::vector<char> &bytes)
{
    ZAVWireReader reader(bytes);
    tagRequestCFGCmdAck2 ack;
    if (!tagRequestCFGCmdAck2::ReadWire(reader, ack))
        return;
    uint32_t packed = 0;
    if (ZAVModkitConfiger::RunningVersionOf(ack, packed)) {
        Check(ack.dataLength.Value() == 4 && ack.data.size() == 4);
        uint32_t expected = 0;
        for (int i = 0; i < 4; ++i)
            expected |= uint32_t(uint8_t(ack.data[i])) << (8 * i);
        Check(packed == expected);
    }
}

void Items(const std::vector<char> &bytes)
{
    if (bytes.empty())
        return;
    const size_t types = std::min<size_t>(uint8_t(bytes[0]) % 9, (bytes.size() - 1) / 2);
    ZAVModkitConfiger::ItemTable table;
    for (size_t i = 0; i < types; ++i)
        table[uint8_t(bytes[1 + 2 * i])] = make_value_wrapper(uint8_t(bytes[2 + 2 * i]));
    const std::vector<char> reply(bytes.begin() + 1 + 2 * long(types), bytes.end());
    const QJsonArray items = ZAVModkitConfiger::ReplyItems(reply, table);
    // Each item read is one the request named, in the reply's order, at most one per two bytes.
    Check(size_t(items.size()) * 2 <= reply.size());
    for (const QJsonValue &value : items) {
        const QJsonObject item = value.toObject();
        Check(table.count(uint8_t(item.value(QStringLiteral("id")).toInt())) == 1);
        Check(item.value(QStringLiteral("value")).isDouble());
    }
}

void Push(const std::vector<char> &bytes, bool isSigned)
{
    const std::vector<uint8_t> payload(bytes.begin(), bytes.end());
    const QJsonArray items = ZAVModkitConfiger::PushItems(payload, isSigned);
    // Walked again here: id, length and that many bytes, as far as the payload holds them.
    size_t at = 0;
    int k = 0;
    while (at + 2 <= payload.size()) {
        const uint8_t id = payload[at];
        const size_t length = payload[at + 1];
        if (at + 2 + length > payload.size())
            break;
        Check(k < items.size());
        const QJsonObject item = items[k].toObject();
        Check(item.value(QStringLiteral("id")).toInt() == id);
        const QJsonValue value = item.value(QStringLiteral("value"));
        if (length >= 1 && length <= 4) {
            uint64_t u = 0;
            for (size_t i = 0; i < length; ++i)
                u |= uint64_t(payload[at + 2 + i]) << (8 * i);
            const bool negative = isSigned && ((u >> (8 * length - 1)) & 1u);
            const double expected = negative ? double(int64_t(u) - (int64_t(1) << (8 * length))) : double(u);
            Check(value.isDouble() && value.toDouble() == expected);
        } else {
            Check(value.isArray() && size_t(value.toArray().size()) == length);
        }
        at += 2 + length;
        ++k;
    }
    Check(k == items.size());
}

void FlyData(const std::vector<char> &bytes)
{
    QJsonObject event{{QStringLiteral("EVENT"), QStringLiteral("sim_state")}};
    const bool read = ZAVSimulator::ReadFlyData(bytes, event);
    Check(read == (bytes.size() >= ZAVSimulator::kFlyDataSize));
    if (!read) {
        Check(event.size() == 1);
        return;
    }
    Check(event.value(QStringLiteral("FlyingState")).toInt() == uint8_t(bytes[1]) >> 1);
    const int transform = event.value(QStringLiteral("TransformState")).toInt();
    Check(transform >= 0 && transform <= 0xFF);
    for (const char *key : {"Roll", "Pitch", "Yaw"}) {
        const double v = event.value(QLatin1String(key)).toDouble();
        Check(std::isnan(v) || std::fabs(v) <= 3.2);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::vector<char> rest(reinterpret_cast<const char *>(data + 1), reinterpret_cast<const char *>(data + size));
    switch (data[0] % 6) {
    case 0: Serial(rest); break;
    case 1: Version(rest); break;
    case 2: Items(rest); break;
    case 3: Push(rest, false); break;
    case 4: Push(rest, true); break;
    default: FlyData(rest); break;
    }
    return 0;
}
