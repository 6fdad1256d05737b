/*
 * Adds one record to the end of a pack file and takes it back if it does not end whole. Begin
 * notes where the record starts and writes the header, Write adds and digests the data, and Finish
 * goes back to fill in the digest. m_start marks a record in progress: while it is not negative,
 * Discard, also run by the destructor, cuts the file back to it.
 */
#include "ZAVPackRecordWriter.h"

#include "ZAVExportPack.h"
#include "ZAVLogger.h"

#include <QFileInfo>

namespace {
// Offset of the 16 digest bytes from the start of the header; it must agree with the layout that
// BuildRecordHeader produces.
constexpr qint64 kDigestAt = 267;
} // namespace

ZAVPackRecordWriter::ZAVPackRecordWriter(const QString &packPath, uint8_t mark, const QString &name)
    : m_packPath(packPath), m_mark(mark), m_name(name), m_pack(packPath)
{
}

ZAVPackRecordWriter::~ZAVPackRecordWriter()
{
    Discard();
}

bool ZAVPackRecordWriter::Begin(uint32_t length, QString &why)
{
    static const uint8_t blank[16] = {};
    const QByteArray header = ZAVExportPack::BuildRecordHeader(m_mark, m_name, length, blank);
    if (header.isEmpty()) {
        why = QStringLiteral("%1 does not fit a record's name").arg(m_name);
        return false;
    }
    // Asked before the open, which would itself create the file.
    m_created = !QFileInfo::exists(m_packPath);
    // Read-write, not append: the digest goes back into the header at the end.
    if (!m_pack.open(QIODevice::ReadWrite)) {
        why = QStringLiteral("the pack cannot be opened: %1").arg(m_pack.errorString());
        return false;
    }
    m_start = m_pack.size();
    m_length = length;
    m_written = 0;
    m_md5.Reset();
    if (!m_pack.seek(m_start) || m_pack.write(header) != header.size()) {
        why = QStringLiteral("the pack cannot be written: %1").arg(m_pack.errorString());
        Discard();
        return false;
    }
    return true;
}

bool ZAVPackRecordWriter::Write(const char *data, qint64 length)
{
    if (m_start < 0 || length < 0 || m_written + length > qint64(m_length))
        return false;
    if (!ZAVExportPack::WriteAll(m_pack, data, length)) {
        ZAV_LOG(Error) << " Write File: " << m_name << " Error: " << m_pack.errorString();
        return false;
    }
    // The cast loses nothing: the check above keeps length within the 32-bit m_length.
    m_md5.Update(reinterpret_cast<const uint8_t *>(data), uint32_t(length));
    m_written += length;
    return true;
}

bool ZAVPackRecordWriter::Finish()
{
    if (m_start < 0 || m_written != qint64(m_length))
        return false;
    const QByteArray digest(reinterpret_cast<const char *>(m_md5.Digest()), 16);
    // The flush brings out errors of buffered writes before the record counts as finished.
    if (!m_pack.seek(m_start + kDigestAt) || m_pack.write(digest) != digest.size() || !m_pack.flush()) {
        ZAV_LOG(Error) << " Write File: " << m_name << " Error: " << m_pack.errorString();
        Discard();
        return false;
    }
    m_pack.close();
    m_start = -1;
    return true;
}

void ZAVPackRecordWriter::Discard()
{
    if (m_start < 0)
        return;
    const qint64 start = m_start;
    m_start = -1;
    m_pack.resize(start);
    m_pack.close();
    // A file that was there before, even an empty one, is kept.
    if (m_created && start == 0)
        QFile::remove(m_packPath);
}
