/*
 * Builds a pack record by record and hands it to the compressor. AppendRemoteFile downloads into a
 * staging file, AppendFile reads that file whole into memory, and AppendRecord writes header and
 * data to the end of the pack. The pack is opened anew for each record, so its order is the order
 * of the calls. AppendRecord writes names as given; a caller with a device-supplied name cleans it
 * first with EntryName or NormalizeEntryName.
 */
#include "ZAVExportPack.h"
#include "Compress_Pro.h"
#include "Md5Context.h"
#include "ZAVChecksum.h"
#include "ZAVClock.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVLogger.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cstring>

QByteArray ZAVExportPack::BuildRecordHeader(uint8_t mark, const QString &name, const QByteArray &data)
{
    Md5Context md5(reinterpret_cast<const uint8_t *>(data.constData()), uint32_t(data.size()));
    return BuildRecordHeader(mark, name, uint32_t(data.size()), md5.Digest());
}

QByteArray ZAVExportPack::BuildRecordHeader(uint8_t mark, const QString &name, uint32_t length, const uint8_t *digest)
{
    const QByteArray nameBytes = name.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 130 two-byte characters just fit and 131 are
    // refused. The empty result is the error signal AppendRecord tests for.
    if (nameBytes.isEmpty() || nameBytes.size() > kNameSize)
        return QByteArray();
    // The checksum covers only bytes 0 to 4, so copying the name in afterwards does not invalidate
    // it.
    QByteArray header = BuildHeader(mark, length, QByteArray(), QByteArray(reinterpret_cast<const char *>(digest), 16));
    // This form lets a name fill the whole field, with no NUL after it.
    std::memcpy(header.data() + 7, nameBytes.constData(), size_t(nameBytes.size()));
    return header;
}

QByteArray ZAVExportPack::BuildHeader(uint8_t mark, uint32_t length, const QByteArray &nameUtf8,
                                      const QByteArray &digest)
{
    QByteArray header(kHeaderSize, '\0');
    auto *bytes = reinterpret_cast<uint8_t *>(header.data());
    bytes[0] = mark;
    // Shifts fix the byte order whatever the host: length 1000 (0x3E8) is stored as E8 03 00 00.
    bytes[1] = uint8_t(length);
    bytes[2] = uint8_t(length >> 8);
    bytes[3] = uint8_t(length >> 16);
    bytes[4] = uint8_t(length >> 24);
    // Computed only after the mark and all four length bytes are in place, since those are its
    // input.
    const uint16_t check = Crc16Update(bytes, 5);
    bytes[5] = uint8_t(check);
    bytes[6] = uint8_t(check >> 8);
    // At most 259 bytes are copied, so the zero fill leaves a NUL at the end of the field. The cut
    // counts bytes and ignores character boundaries, which EntryName respects.
    std::memcpy(bytes + 7, nameUtf8.constData(), size_t(std::min<int>(nameUtf8.size(), kNameSize - 1)));
    std::memcpy(bytes + 267, digest.constData(), size_t(std::min(digest.size(), 16)));
    return header;
}

namespace {

// Drops "." and ".." segments (and empty ones: all of them, or only the leading ones when the
// inner ones carry meaning), then cuts the UTF-8 form at a character boundary so it fits the
// name field with a NUL after it.
QByteArray SafeEntryName(const QString &name, bool keepInnerEmpty)
{
    QString unified = name;
    // Backslashes are unified before the split, so that "..\x" is also seen as a ".." segment.
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    for (const QString &segment : unified.split(QLatin1Char('/'))) {
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            continue;
        // "/a//b/" becomes "a/b" without keepInnerEmpty and "a//b/" with it. Testing kept rather
        // than the position means "..//a" also loses its empty segment and cannot end up with a
        // leading slash.
        if (segment.isEmpty() && (!keepInnerEmpty || kept.isEmpty()))
            continue;
        kept.append(segment);
    }
    QByteArray bytes = kept.join(QLatin1Char('/')).toUtf8();
    if (bytes.size() > ZAVExportPack::kNameSize - 1) {
        // bytes[cut] is the first byte to be dropped. If a two-byte character sits at 258 and 259,
        // byte 259 is a continuation, cut moves to 258, and the whole character goes.
        int cut = ZAVExportPack::kNameSize - 1;
        // Back over continuation bytes (10xxxxxx), so no character is cut in two.
        while (cut > 0 && (uint8_t(bytes[cut]) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    return bytes;
}

} // namespace

QByteArray ZAVExportPack::EntryName(const QString &name)
{
    return SafeEntryName(name, false);
}

QString ZAVExportPack::NormalizeEntryName(const QString &name)
{
    return QString::fromUtf8(SafeEntryName(name, true));
}

bool ZAVExportPack::WriteAll(QIODevice &device, const char *data, qint64 length)
{
    for (qint64 done = 0; done < length;) {
        // 600 KiB goes out as 256, 256 and 88 KiB; a length of 0 writes nothing and succeeds.
        const qint64 chunk = std::min(kWriteBlock, length - done);
        if (device.write(data + done, chunk) != chunk)
            return false;
        done += chunk;
    }
    return true;
}

bool ZAVExportPack::AppendRecord(const QString &packPath, uint8_t mark, const QString &name, const QByteArray &data)
{
    // The header is built before the pack is opened, so a refused name neither creates nor changes
    // the file.
    const QByteArray header = BuildRecordHeader(mark, name, data);
    if (header.isEmpty()) {
        ZAV_LOG(Warning) << "export pack: record refused (name of " << name.toUtf8().size() << " bytes, "
                         << data.size() << " data bytes): " << name.toStdString();
        return false;
    }
    QFile pack(packPath);
    if (!pack.open(QIODevice::WriteOnly | QIODevice::Append)) {
        ZAV_LOG(Warning) << "export pack: cannot open " << packPath.toStdString() << ": " << pack.errorString().toStdString();
        return false;
    }
    // The size to return to if the write fails; it is 0 for a pack just created.
    const qint64 before = pack.size();
    // The flush belongs to the test because buffered bytes may fail only when they reach the file,
    // and that must still count as a torn record.
    if (pack.write(header) != header.size() || !WriteAll(pack, data) || !pack.flush()) {
        ZAV_LOG(Warning) << "export pack: write failed on " << packPath.toStdString() << ": " << pack.errorString().toStdString();
        // Cut the torn record off so that the pack stays a sequence of whole records.
        pack.resize(before);
        return false;
    }
    return true;
}

bool ZAVExportPack::AppendFile(const QString &packPath, uint8_t mark, const QString &name, const QString &filePath,
                               qint64 *length)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Warning) << "export pack: cannot read " << filePath.toStdString() << ": " << file.errorString().toStdString();
        return false;
    }
    // The header's length field has 32 bits, so a larger size would wrap. Checking before readAll
    // also avoids loading such a file.
    if (file.size() > qint64(UINT32_MAX)) {
        ZAV_LOG(Warning) << "export pack: " << name.toStdString() << " is larger than a record holds";
        return false;
    }
    const QByteArray data = file.readAll();
    // readAll has no error return of its own; a size mismatch reveals a read error or a file that
    // changed meanwhile.
    if (data.size() != file.size()) {
        ZAV_LOG(Warning) << "export pack: short read of " << filePath.toStdString();
        return false;
    }
    // Set before the append, so the value counts only when the method returns true.
    if (length)
        *length = data.size();
    return AppendRecord(packPath, mark, name, data);
}

QString ZAVExportPack::PackName(const QDateTime &when)
{
    return QStringLiteral("EXPORT_FILE_%1.BAK").arg(when.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}

QString ZAVExportPack::CompressedName(const QDateTime &when)
{
    return QStringLiteral("EXPORT_FILE_%1.DAT").arg(when.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")));
}

QString ZAVExportPack::DataLocation()
{
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // mkpath succeeds without effect when the folder exists, so this can run on every path
    // request.
    QDir().mkpath(location);
    return location;
}

QString ZAVExportPack::PackPath(const QString &packName)
{
    return DataLocation() + QLatin1Char('/') + packName;
}

void ZAVExportPack::DiscardPack(QString &packName)
{
    // With an empty name PackPath would yield the data folder itself, so nothing is removed then.
    if (!packName.isEmpty())
        QFile::remove(PackPath(packName));
    packName.clear();
}

// m_files is declared before m_path and is therefore ready when Claim is called on it.
ZAVExportPack::Staging::Staging() : m_path(m_files.Claim(DataLocation() + QStringLiteral("/file.tmp"))) {}

void ZAVExportPack::AppendRemoteFile(const std::shared_ptr<ZAVFtpFileGetter> &getter, const QString &remotePath,
                                     const QString &name, const QString &packPath, uint8_t mark, AppendCb cb,
                                     std::function<bool()> wanted)
{
    // Sub-code 0 means there was no getter to download with; 1, further down, means the download
    // worked but the record could not be appended.
    if (!getter) {
        if (cb)
            cb(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 0}});
        return;
    }
    // Shared ownership ties the staging file to the callback: if the callback is discarded without
    // a final report, the last copy takes the file with it.
    const auto staging = std::make_shared<Staging>();
    getter->DownloadFileToLocal(remotePath, staging->Path(), [staging, name, packPath, mark, cb, wanted](
                                                                 bool finished, qint64 value, QJsonObject error) {
        // A report of (false, value >= 0) is progress; only the final report goes on, either
        // finished or with a negative value.
        if (!finished && value >= 0)
            return;
        // Asked once, when the download ends, so a stop during the transfer is noticed before the
        // pack is touched.
        const bool live = !wanted || wanted();
        qint64 length = 0;
        // The order matters: AppendFile runs only after a complete download that is still wanted.
        const bool appended = finished && live && AppendFile(packPath, mark, name, staging->Path(), &length);
        // Removed before cb runs, so a callback that starts the next download can claim the plain
        // file.tmp name again.
        staging->Remove();
        if (!live)
            return;
        if (!finished) {
            if (cb)
                cb(false, -1, error);
            return;
        }
        if (!appended) {
            if (cb)
                cb(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 1}});
            return;
        }
        if (cb)
            cb(true, length, QJsonObject());
    });
}

void ZAVExportPack::CompressPack(const QString &packPath, const QString &saveFolder, CompressCb cb)
{
    QString folder = saveFolder;
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    // The name carries the time compression starts, so it can differ from the time in the pack's
    // name.
    const QString datPath = folder + CompressedName(ZAVClock::Current()->WallNow().toLocalTime());
    const bool started = Compress_Pro::GetInstance()->StartCompress(packPath, datPath, [cb](bool done, int code) {
        // Non-negative codes without done are progress and are swallowed; a negative code is the
        // failure passed on to cb.
        if (!done && code >= 0)
            return;
        // The compressor is asked for the name because it may have used a numbered form instead of
        // datPath.
        if (cb)
            cb(done, code, done ? Compress_Pro::GetInstance()->Destination() : QString());
    });
    // A refused start is answered here, before the method returns.
    if (!started && cb)
        cb(false, -2, QString());
}
