#include "ZAVPartialFile.h"

#include <QFile>

#include <cstdio>

ZAVPartialFile::ZAVPartialFile(const QString &target)
    : m_target(target), m_file(target + QStringLiteral(".partial-XXXXXX"))
{
}

bool ZAVPartialFile::Open()
{
    return m_file.open();
}

bool ZAVPartialFile::Commit()
{
    if (!m_file.isOpen() || !m_file.flush())
        return false;
    const QString partial = m_file.fileName();
    m_file.close();
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(m_target).constData()) != 0)
        return false;
    m_file.setAutoRemove(false);
    return true;
}
