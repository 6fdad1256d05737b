/*
 * Writes to a uniquely named temporary file in the target's folder, so that the closing rename
 * stays within one file system. Both commits flush, close and rename, and switch auto-removal off
 * only after the rename has succeeded. A commit closes the file, so a second one returns false.
 */
#include "ZAVPartialFile.h"
#include "ZAVFreshName.h"
#include "ZAVRunFiles.h"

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
    // QFile::rename would refuse a target that exists.
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(m_target).constData()) != 0)
        return false;
    m_file.setAutoRemove(false);
    return true;
}

bool ZAVPartialFile::CommitAsNew(QString *committed)
{
    if (!m_file.isOpen() || !m_file.flush())
        return false;
    const QString partial = m_file.fileName();
    m_file.close();
    // For a.zip the names tried are a.zip, a_1.zip, a_2.zip and so on up to a_1000.zip.
    for (int n = 0; n <= kMaxNumbered; ++n) {
        const QString name = n == 0 ? m_target : ZAVRunFiles::Marked(m_target, QStringLiteral("_%1").arg(n));
        const ZAVFreshName::Result result = ZAVFreshName::Rename(partial, name);
        if (result == ZAVFreshName::Result::Taken)
            continue;
        if (result == ZAVFreshName::Result::Failed)
            return false;
        m_file.setAutoRemove(false);
        if (committed)
            *committed = name;
        return true;
    }
    return false;
}
