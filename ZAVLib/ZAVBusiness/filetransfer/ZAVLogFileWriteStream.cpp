/*
 * Appends downloaded files to one pack, each behind a header that is first reserved as zeros and
 * filled in later. The usual order is set_name, new_file, open, writes, close, then update_head
 * for a complete file or reset for a failed one. m_recordStart ties these together: OpenRecord
 * sets it, update_head writes at it, reset truncates to it, and -1 means no record. The dump
 * variant runs the same pack logic and mirrors the file's bytes into a separate copy.
 */
#include "ZAVLogFileWriteStream.h"

#include "ZAVLogger.h"

#include <QDir>
#include <QFileInfo>

ZAVLogFileWriteStream::~ZAVLogFileWriteStream()
{
    m_pack.close();
}

bool ZAVLogFileWriteStream::MakePackFolder() const
{
    const QString folder = QFileInfo(m_packPath).absolutePath();
    if (QDir().mkpath(folder))
        return true;
    ZAV_LOG(Error) << "creat dir " << folder << " failed!";
    return false;
}

bool ZAVLogFileWriteStream::new_file(const QString &name)
{
    // The name only labels the record; the pack keeps what it holds.
    m_pendingName = name;
    MakePackFolder();
    // WriteOnly truncates, so an existing pack must not be opened here or its earlier records
    // would be lost.
    if (QFile::exists(m_packPath))
        return true;
    QFile pack(m_packPath);
    if (!pack.open(QIODevice::WriteOnly)) {
        ZAV_LOG(Error) << QStringLiteral("file:%1 failed!").arg(name);
        return false;
    }
    pack.close();
    return true;
}

bool ZAVLogFileWriteStream::open()
{
    return OpenRecord(m_pendingName);
}

bool ZAVLogFileWriteStream::open(const QString &name)
{
    m_pendingName = name;
    return OpenRecord(name);
}

// Opens the pack for appending and starts a record only if the name is new or no record is
// current. Reopening the current name adds no second header, so a file can be written over several
// open and close rounds.
bool ZAVLogFileWriteStream::OpenRecord(const QString &name)
{
    if (m_pack.isOpen()) {
        ZAV_LOG(Error) << QStringLiteral("file %1 has opened!").arg(name);
        return false;
    }
    const bool changed = name != m_recordName || m_recordStart < 0;
    if (changed)
        m_recordName = name;
    m_pack.setFileName(m_packPath);
    if (!m_pack.open(QIODevice::WriteOnly | QIODevice::Append)) {
        ZAV_LOG(Error) << QStringLiteral("file %1 open failed!").arg(name);
        return false;
    }
    if (changed) {
        // Taken before the placeholder is written, so it points at the header. In a pack of 1000
        // bytes the record starts at 1000, the header fills 1000 to 1282 and the file's bytes
        // follow from 1283.
        m_recordStart = m_pack.size();
        const QByteArray placeholder(kHeaderSize, '\0');
        m_pack.write(placeholder);
    }
    return true;
}

int64_t ZAVLogFileWriteStream::write(const char *data, int64_t length)
{
    if (!m_pack.isOpen()) {
        ZAV_LOG(Error) << "out file is not opened!";
        return -1;
    }
    const int64_t n = m_pack.write(data, length);
    if (n < 0)
        ZAV_LOG(Error) << m_pack.errorString();
    return n;
}

void ZAVLogFileWriteStream::close()
{
    m_pack.close();
}

void ZAVLogFileWriteStream::debug_stream_info()
{
    ZAV_LOG(Info) << QStringLiteral("cur file:%1 start pos:%2").arg(m_recordName, QString::number(m_recordStart));
}

// Cuts the header and whatever was written after it, then forgets the record. If the pack cannot
// be opened, the record stays current.
void ZAVLogFileWriteStream::reset()
{
    m_pack.close();
    QFile pack(m_packPath);
    if (!pack.open(QIODevice::ReadWrite)) {
        ZAV_LOG(Error) << "open file " << m_packPath << " failed: " << int(pack.error());
        return;
    }
    m_recordName.clear();
    // -1 marks "no record": a record that begins the pack (start 0) is cut like any other.
    if (m_recordStart >= 0) {
        ZAV_LOG(Error) << "stream reset";
        pack.resize(m_recordStart);
    }
    pack.close();
    m_recordStart = -1;
}

// Only stores the path, which counts from the next open. The record's start is an offset into the
// previous pack, so call release before changing packs.
bool ZAVLogFileWriteStream::set_name(const QString &packPath)
{
    m_packPath = packPath;
    return true;
}

// The record stays current afterwards, so a reset would still cut the finished record until
// release is called or another name is opened.
bool ZAVLogFileWriteStream::update_head(const uint8_t *header)
{
    // Closing writes out buffered data. The pack is then opened again as ReadWrite because append
    // mode would put the header at the end and plain WriteOnly would empty the pack.
    m_pack.close();
    QFile pack(m_packPath);
    if (!pack.open(QIODevice::ReadWrite)) {
        ZAV_LOG(Error) << "open file " << m_packPath << " failed: " << int(pack.error());
        return false;
    }
    const bool ok = m_recordStart >= 0 && pack.seek(m_recordStart)
                    && pack.write(reinterpret_cast<const char *>(header), kHeaderSize) == kHeaderSize;
    pack.close();
    return ok;
}

void ZAVLogFileWriteStream::release()
{
    m_recordName.clear();
    m_recordStart = -1;
    m_pack.close();
}

ZAVLogFileWriteStreamDump::~ZAVLogFileWriteStreamDump()
{
    m_copy.close();
}

bool ZAVLogFileWriteStreamDump::new_file(const QString &name)
{
    m_pendingName = name;
    QFile pack(m_packPath);
    // ReadOnly does not create a missing file, so this fails unless the pack is already there.
    if (!pack.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Error) << QStringLiteral("file1:%1 open failed! ").arg(m_packPath);
        return false;
    }
    pack.close();
    if (QFile::exists(name)) {
        QFile::remove(name);
        ZAV_LOG(Debug) << "new file " << name;
    }
    QFile copy(name);
    if (!copy.open(QIODevice::WriteOnly)) {
        ZAV_LOG(Error) << QStringLiteral("file2:%1 open failed! ").arg(name);
        return false;
    }
    return true;
}

// Unlike the base class, an open stream is closed and opened again instead of being refused.
bool ZAVLogFileWriteStreamDump::open()
{
    if (m_pack.isOpen()) {
        ZAV_LOG(Error) << QStringLiteral("file %1 has opend!").arg(m_pendingName);
        close();
    }
    if (!OpenRecord(m_pendingName))
        return false;
    m_copy.close();
    m_copy.setFileName(m_pendingName);
    // Append keeps what the copy already holds when the same record is continued. The placeholder
    // goes to the pack alone, so the copy has the file's bytes without a header.
    return m_copy.open(QIODevice::WriteOnly | QIODevice::Append);
}

// Both files must be open, otherwise nothing is written to either. The count returned is the
// pack's.
int64_t ZAVLogFileWriteStreamDump::write(const char *data, int64_t length)
{
    if (!m_pack.isOpen() || !m_copy.isOpen())
        return -1;
    m_copy.write(data, length);
    const int64_t n = m_pack.write(data, length);
    if (n < 0)
        ZAV_LOG(Error) << m_pack.errorString();
    return n;
}

void ZAVLogFileWriteStreamDump::close()
{
    m_pack.close();
    m_copy.close();
}

bool ZAVLogFileWriteStreamDump::update_head(const uint8_t *header)
{
    if (!m_pack.isOpen()) {
        m_pack.setFileName(m_packPath);
        if (!m_pack.open(QIODevice::WriteOnly | QIODevice::Append)) {
            ZAV_LOG(Error) << "m_out_f open failed!";
            return false;
        }
    }
    m_pack.close();
    const bool ok = ZAVLogFileWriteStream::update_head(header);
    m_copy.close();
    return ok;
}

void ZAVLogFileWriteStreamDump::release()
{
    ZAVLogFileWriteStream::release();
    m_copy.close();
}
