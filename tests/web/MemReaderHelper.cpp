// Test helper: memreader_helper KEY CAPACITY - attaches to the segment, reads one record and
// prints "<result> <header hex> <data hex>" on one line.
#include "MemReader.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: web_memreader_helper KEY CAPACITY\n", stderr);
        return 2;
    }
    MemReader reader(argv[1]);
    reader.Open();
    const int capacity = std::atoi(argv[2]);
    std::vector<char> buffer(size_t(capacity > 0 ? capacity : 1), '\0');
    SharedMemoryHeader header;
    header.marker = 0;
    const int16_t result = reader.Read(buffer.data(), capacity, &header);
    uint8_t bytes[SharedMemoryHeader::kSize];
    header.ToBytes(bytes);
    const int shown = result >= 0 && result <= capacity ? result : 0;
    std::printf("%d %s %s\n", int(result),
                QByteArray(reinterpret_cast<const char *>(bytes), sizeof(bytes)).toHex().constData(),
                QByteArray(buffer.data(), shown).toHex().constData());
    return 0;
}
