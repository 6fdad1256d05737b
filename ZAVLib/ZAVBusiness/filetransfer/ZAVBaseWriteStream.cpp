#include "ZAVBaseWriteStream.h"

bool ZAVCommonFileWriteStream::new_file(const QString &path)
{
    close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    m_file.close();
    return true;
}

bool ZAVCommonFileWriteStream::open()
{
    if (m_file.isOpen())
        return true;
    return m_file.open(QIODevice::WriteOnly | QIODevice::Append);
}

int64_t ZAVCommonFileWriteStream::write(const char *data, int64_t length)
{
    if (!m_file.isOpen())
        return -1;
    return m_file.write(data, length);
}

void ZAVCommonFileWriteStream::close()
{
    if (m_file.isOpen()) {
        m_file.flush();
        m_file.close();
    }
}
