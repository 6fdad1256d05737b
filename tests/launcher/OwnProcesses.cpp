#include "OwnProcesses.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <sys/prctl.h>

namespace launchertest {

namespace {

// The parent from /proc/<pid>/stat (the field after the command name, which may itself hold
// spaces and parentheses); -1 when the process cannot be read.
qint64 Parent(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : -1;
}

} // namespace

QList<qint64> OwnProcesses::ProcessIds()
{
    QHash<qint64, qint64> parents;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && pid > 0)
            parents.insert(pid, Parent(pid));
    }
    QList<qint64> own;
    for (auto it = parents.constBegin(); it != parents.constEnd(); ++it) {
        if (it.key() == m_root)
            continue;
        // Bounded: a table read while processes come and go may hold a loop.
        qint64 p = it.value();
        for (int depth = 0; p > 0 && p != m_root && depth < 64; ++depth)
            p = parents.value(p, -1);
        if (p == m_root)
            own.append(it.key());
    }
    return own;
}

bool AdoptOrphans()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

} // namespace launchertest
