#pragma once
#include "ZAVExport.h"
#include "ZAVRunFiles.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QIODevice;
class ZAVFtpFileGetter;

// The export pack: device files gathered into one local ".BAK" file, record after record, each a
// 283-byte header and the file's bytes, then compressed into the ".DAT" file the user keeps (one
// zlib stream of the whole pack). No file header, count or end marker.
//
// Record header, little-endian:
//   0   1   mark (the exporter's pack mark)
//   1   4   data length
//   5   2   CRC-16 of the link over bytes 0-4
//   7 260   name, UTF-8, zero-filled (no terminator when it fills the field)
// 267  16   MD5 of the data
class ZAV_EXPORT ZAVExportPack
{
public:
    static constexpr int kHeaderSize = 283;
    static constexpr int kNameSize = 260;
    static constexpr uint8_t kDefaultMark = 0xA0;

    using AppendCb = std::function<void(bool ok, qint64 length, QJsonObject error)>;
    using CompressCb = std::function<void(bool ok, int code, QString datPath)>;

    // A header for data of length bytes with the given digest (its first 16 bytes; a shorter one
    // fills only its own length). The name is cut to fit its field with a NUL after it.
    static QByteArray BuildHeader(uint8_t mark, uint32_t length, const QByteArray &nameUtf8,
                                  const QByteArray &digest);
    // An entry name that stays inside whatever folder the pack is unpacked into: "/" and "\\"
    // separate, empty, "." and ".." segments are dropped, and the UTF-8 form is cut at a
    // character boundary to at most kNameSize - 1 bytes.
    static QByteArray EntryName(const QString &name);
    // Empty when the name does not fit its field or the data its length.
    static QByteArray BuildRecordHeader(uint8_t mark, const QString &name, const QByteArray &data);
    // The same for data fed to an MD5 in chunks: its length and 16 digest bytes.
    static QByteArray BuildRecordHeader(uint8_t mark, const QString &name, uint32_t length, const uint8_t *digest);
    // An entry name built from what a device or server names, made safe for whoever unpacks the
    // pack: "." and ".." segments and the leading "/" go, and the UTF-8 form is cut at a
    // character boundary so that it fits the field with a terminating zero.
    static QString NormalizeEntryName(const QString &name);
    // Writes length bytes in writes of at most kWriteBlock: a write of many megabytes makes the
    // file system gather large page-cache blocks, which a busy machine's fragmented memory gives
    // out many times slower than small ones. False on the first short write.
    static constexpr qint64 kWriteBlock = 256 * 1024;
    static bool WriteAll(QIODevice &device, const char *data, qint64 length);
    static bool WriteAll(QIODevice &device, const QByteArray &data) { return WriteAll(device, data.constData(), data.size()); }
    // Appends one record (creating the pack); false, and nothing half-written kept, on any failure.
    static bool AppendRecord(const QString &packPath, uint8_t mark, const QString &name, const QByteArray &data);
    // The same with the contents of a local file; an unreadable file is a failure, not an empty record.
    static bool AppendFile(const QString &packPath, uint8_t mark, const QString &name, const QString &filePath,
                           qint64 *length = nullptr);

    // "EXPORT_FILE_yyyy-MM-dd_hh-mm-ss.BAK" / ".DAT" for a local time.
    static QString PackName(const QDateTime &when);
    static QString CompressedName(const QDateTime &when);
    // The application's data folder (created when missing) and the pack inside it.
    static QString DataLocation();
    static QString PackPath(const QString &packName);

    // The file one download lands in before its record goes into a pack: "file.tmp" in the data
    // folder, or a numbered name of its own while another download holds that one, so that two
    // downloads never write into one file. It goes when Remove is called or this object goes,
    // whichever comes first: once the record is written, or the download has ended any other way,
    // none of the device's bytes stay behind in the data folder.
    class ZAV_EXPORT Staging
    {
    public:
        Staging();
        QString Path() const { return m_path; }
        void Remove() { m_files.RemoveAll(); }

    private:
        ZAVRunFiles m_files;
        QString m_path;
    };
    // Removes the pack named packName, when there is one, and clears the name: an export that
    // failed leaves no pack that looks complete.
    static void DiscardPack(QString &packName);

    // Downloads the remote file into a staging file of its own and appends it to the pack under
    // name; the staging file goes however the download ends. A failed download appends nothing (the records already there stay). When wanted is
    // given and says false by the time the download ends, nothing is appended either (the export
    // was stopped and its pack dropped) and cb is not called.
    static void AppendRemoteFile(const std::shared_ptr<ZAVFtpFileGetter> &getter, const QString &remotePath,
                                 const QString &name, const QString &packPath, uint8_t mark, AppendCb cb,
                                 std::function<bool()> wanted = nullptr);

    // Compresses the pack into saveFolder + CompressedName(now), or a numbered form of that name
    // when a file holds it already (two exports of one second each keep their own; datPath
    // tells the name). On success the pack is gone; on
    // failure it stays where it is (the user's downloads are not thrown away) and the code is
    // reported. Refused (false, -2) while the compressor runs another job.
    static void CompressPack(const QString &packPath, const QString &saveFolder, CompressCb cb);
};
