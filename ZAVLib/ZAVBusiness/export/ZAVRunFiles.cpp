#include "ZAVRunFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// The names every live run of the process holds. Never destroyed: a run held by an object that
// outlives the statics (a download's staging file in a getter's last callback) lets go at exit.
std::set<QString> &Claimed()
{
    static auto *claimed = new std::set<QString>();
    return *claimed;
}

// The file under a name goes; a folder there is not ours to remove (the file then fails to open,
// as it would without a claim).
void RemoveFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isDir()))
        QFile::remove(path);
}

} // namespace

ZAVRunFiles::~ZAVRunFiles()
{
    RemoveAll();
}

QString ZAVRunFiles::Claim(const QString &wanted)
{
    const QString path = QDir::cleanPath(wanted);
    if (Holds(path))
        return path;
    QString name = path;
    for (int n = 2; Claimed().count(name) != 0; ++n)
        name = Marked(path, QStringLiteral("-%1").arg(n));
    Claimed().insert(name);
    m_paths.insert(name);
    RemoveFile(name);
    return name;
}

void ZAVRunFiles::Remove(const QString &claimed)
{
    const QString path = QDir::cleanPath(claimed);
    if (m_paths.erase(path) == 0)
        return;
    RemoveFile(path);
    Claimed().erase(path);
}

void ZAVRunFiles::RemoveAll()
{
    const std::set<QString> paths = m_paths;
    for (const QString &path : paths)
        Remove(path);
}

bool ZAVRunFiles::Holds(const QString &path) const
{
    return m_paths.count(QDir::cleanPath(path)) != 0;
}

bool ZAVRunFiles::IsClaimed(const QString &path)
{
    return Claimed().count(QDir::cleanPath(path)) != 0;
}

QString ZAVRunFiles::Marked(const QString &path, const QString &mark)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int at = dot > slash + 1 ? dot : path.size();
    return path.left(at) + mark + path.mid(at);
}
