#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QString>

// One module image of a first-generation upgrade: the bytes sent to the module and the fields of
// its enter-upgrade-mode, prepare and verify requests.
struct ZAV_EXPORT tagUPGRADE_FIRM_ITEM
{
    // A module image may start with a 41-byte header (magic 0x01000001 at bytes 1-4, CRC16 in
    // bytes 39-40) and end with 16 trailing bytes; the header gives the mode byte, the firm type
    // and the digest, and only the bytes between header and trailer go to the module.
    static constexpr int kHeaderSize = 41;
    static constexpr int kTrailerSize = 16;
    static constexpr uint32_t kHeaderMagic = 0x01000001;

    QString name;
    QByteArray data;
    MODULE_ID module;
    int firm_type = 0;     // 0 application, 1 loader, 2 a third image kind
    QByteArray md5;        // 16 bytes, sent in the prepare and verify steps
    bool header_present = false;
    int mode_byte = 0;     // first byte of the enter-upgrade-mode request

    // Takes the digest of the whole data and, when the data carries a valid module header, the
    // header's fields and the data between header and trailer.
    void ParseImageHeader();
};
