/*
 * Writes a download to a plain file in two stages: new_file makes an empty file and closes it,
 * then open reopens it for appending and write adds bytes. m_made remembers that new_file
 * succeeded and survives close, so reset can still remove the file after it was closed.
 */
#include "ZAVBaseWriteStream.h"

#include "ZAVLogger.h"

#include <QDir>
#include <QFileInfo>

bool ZAVCommonFileWriteStream::new_file(const QString &path)
{
    close();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        ZAV_LOG(Error) << "creat dir " << folder << " failed!";
    if (QFile::exists(path)) {
        QFile::remove(path);
        ZAV_LOG(Debug) << "new file " << path;
    }
    m_file.setFileName(path);
    m_made = false;
    // Truncate empties an old file that could not be removed above.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ZAV_LOG(Error) << "open file " << path << " failed: " << m_file.errorString();
        return false;
    }
    m_file.close();
    m_made = true;
    return true;
}

bool ZAVCommonFileWriteStream::open()
{
    if (m_file.isOpen()) {
        ZAV_LOG(Error) << QStringLiteral("file %1 has opened!").arg(m_file.fileName());
        return false;
    }
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append);
}

int64_t ZAVCommonFileWriteStream::write(const char *data, int64_t length)
{
    if (!m_file.isOpen())
        return -1;
    const int64_t n = m_file.write(data, length);
    if (n < 0)
        ZAV_LOG(Error) << m_file.errorString();
    return n;
}

void ZAVCommonFileWriteStream::close()
{
    if (m_file.isOpen()) {
        m_file.flush();
        m_file.close();
    }
}

void ZAVCommonFileWriteStream::reset()
{
    close();
    if (!m_made)
        return;
    // Cleared first, so a second reset does nothing. A finished file must not be reset: it would
    // be deleted like a partial one.
    m_made = false;
    if (!m_file.remove() && m_file.exists())
        ZAV_LOG(Error) << "remove file " << m_file.fileName() << " failed: " << m_file.errorString();
}
