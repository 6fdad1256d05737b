#include "MemReader.h"
#include "MemWriter.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSharedMemory>

#include <vector>

namespace {

QByteArray Key(const char *name)
{
    return "zavtest_" + QByteArray::number(QCoreApplication::applicationPid()) + "_" + name;
}

// What the reader in another process sees: "<result> <header hex> <data hex>".
QList<QByteArray> ReadElsewhere(const QByteArray &key, int capacity)
{
    QByteArray out;
    EXPECT_EQ(zavtest::RunProgram(QStringLiteral(ZAV_MEMREADER_HELPER), {QString::fromLatin1(key), QString::number(capacity)}, &out), 0);
    QList<QByteArray> fields = out.trimmed().split(' ');
    while (fields.size() < 3)
        fields.append(QByteArray());
    return fields;
}

TEST(SharedMemory, RecordWrittenHereIsReadInAnotherProcess)
{
    const QByteArray key = Key("record");
    MemWriter writer(key.constData());
    writer.Open();

    // Command byte, value byte, then a text; the header counts the meaningful bytes.
    std::vector<char> area(SharedMemoryHeader::kDataCapacity, '\0');
    const QByteArray payload = QByteArray("\x05\x01", 2) + QByteArray(259, 'x');
    std::copy(payload.begin(), payload.end(), area.begin());
    SharedMemoryHeader header;
    header.length = uint16_t(payload.size());
    EXPECT_EQ(writer.Write(area.data(), int(area.size()), &header), 0);
    EXPECT_EQ(header.crc, header.ComputeCrc());

    const auto seen = ReadElsewhere(key, 32000);
    EXPECT_EQ(seen.at(0), "261");
    // Marker, reserved bytes, the length low byte first, then the CRC low byte first.
    EXPECT_EQ(seen.at(1).left(10), "aa00000501");
    EXPECT_EQ(QByteArray::fromHex(seen.at(1)).mid(5), QByteArray(1, char(header.crc & 0xFF)) + char(header.crc >> 8));
    EXPECT_EQ(QByteArray::fromHex(seen.at(2)), payload);
    // The header CRC agrees with an independent CRC16 (crcmod, the protocol's seed).
    QByteArray oracle;
    ASSERT_EQ(zavtest::RunPython("link/crcmod_oracle.py", {}, &oracle, nullptr, seen.at(1).left(10) + "\n"), 0);
    EXPECT_EQ(oracle.trimmed().split(' ').value(1).toInt(), header.crc);

    // A reader with less room than the record refuses it whole.
    EXPECT_EQ(ReadElsewhere(key, 260).at(0), "32001");
    EXPECT_EQ(ReadElsewhere(key, 261).at(0), "261");
}

TEST(SharedMemory, WriterRefusesWhatDoesNotFit)
{
    const QByteArray key = Key("limits");
    MemWriter writer(key.constData());
    std::vector<char> big(SharedMemoryHeader::kDataCapacity + 1, 'b');
    SharedMemoryHeader header;
    header.length = 3;
    // Not open yet.
    EXPECT_EQ(writer.Write(big.data(), 3, &header), 1);
    writer.Open();
    EXPECT_EQ(writer.Write(nullptr, 3, &header), 1);
    EXPECT_EQ(writer.Write(big.data(), 3, nullptr), 1);
    EXPECT_EQ(writer.Write(big.data(), 3, &header), 3);
    EXPECT_EQ(writer.Write(big.data(), SharedMemoryHeader::kDataCapacity + 1, &header), 1);
    // The refused write left the earlier record in place.
    const auto kept = ReadElsewhere(key, 100);
    EXPECT_EQ(kept.at(0), "3");
    EXPECT_EQ(kept.at(2), "626262");
    // The status is the low byte of the length: 256 bytes read as 0, 257 as the failure value.
    header.length = 0;
    EXPECT_EQ(writer.Write(big.data(), 256, &header), 0);
    EXPECT_EQ(writer.Write(big.data(), 257, &header), 1);
    EXPECT_EQ(writer.Write(big.data(), SharedMemoryHeader::kDataCapacity, &header), 0);
}

TEST(SharedMemory, DamagedHeaderIsNotRead)
{
    const QByteArray key = Key("damaged");
    MemWriter writer(key.constData());
    writer.Open();
    const char data[] = "abc";
    SharedMemoryHeader header;
    header.length = 3;
    ASSERT_EQ(writer.Write(data, 3, &header), 3);
    ASSERT_EQ(ReadElsewhere(key, 10).at(0), "3");

    QSharedMemory raw(QString::fromLatin1(key));
    ASSERT_TRUE(raw.attach());
    struct Damage { int offset; char value; };
    const Damage damages[] = {{0, char(0xAB)}, {4, 1}, {5, 0}, {1, 1}};
    for (const Damage &d : damages) {
        ASSERT_EQ(writer.Write(data, 3, &header), 3);
        raw.lock();
        static_cast<char *>(raw.data())[d.offset] ^= d.value ? d.value : char(0xFF);
        raw.unlock();
        EXPECT_EQ(ReadElsewhere(key, 100).at(0), "32001") << d.offset;
    }

    // Read here as well: a failed read leaves the caller's header and buffer untouched.
    MemReader reader(key.constData());
    reader.Open();
    char buffer[8] = "-------";
    SharedMemoryHeader untouched;
    untouched.length = 77;
    EXPECT_EQ(reader.Read(buffer, sizeof(buffer), &untouched), MemReader::kReadFailed);
    EXPECT_EQ(untouched.length, 77);
    EXPECT_EQ(QByteArray(buffer), "-------");
    ASSERT_EQ(writer.Write(data, 3, &header), 3);
    EXPECT_EQ(reader.Read(buffer, sizeof(buffer), &untouched), 3);
    EXPECT_EQ(QByteArray(buffer, 3), "abc");
    EXPECT_EQ(untouched.length, 3);
}

} // namespace
