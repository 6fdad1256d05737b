// Fuzzes the names that come from outside before they touch the file system: the lines of an FTP
// listing (as the client splits the server's answer), the plain-name and relative-path checks
// the listing, the archive writer and the extractor apply, the join under a folder that the
// extractor uses for every archive entry, and the extractor itself over a zip archive.
//
// Input: byte 0 picks what runs; the rest is the listing, name, path or archive. The listing is
// read at a fixed "now" so that a run repeats. Whatever an archive holds, nothing it unpacks
// lies outside the destination folder, and an archive refused leaves the folder empty.
//
// The seeds are listings of tests/export/ftp_server.py (the test FTP server's "ls -l" lines),
// names from the export tests and zip archives written by Python's zipfile; archive_size_overflow
// states two entries of 2^63 bytes each in its central directory.
#include "Compress_Pro.h"
#include "ZAVSafePath.h"
#include "tagFTP_FILE_INFO.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

const QDateTime &Now()
{
    static const QDateTime now(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    return now;
}

// An empty folder that lives for the whole run: the base of the joins.
const QString &Base()
{
    static std::unique_ptr<QTemporaryDir> dir;
    static QString base;
    if (!dir) {
        dir = std::make_unique<QTemporaryDir>();
        Check(dir->isValid());
        base = QFileInfo(dir->path()).canonicalFilePath();
    }
    return base;
}

void Listing(const QByteArray &listing)
{
    for (const QByteArray &raw : listing.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty())
            continue;
        tagFTP_LIST_ENTRY entry;
        if (!ParseFtpListLine(line, Now(), entry))
            continue;
        Check(entry.size >= 0);
        Check(int(entry.is_dir) + int(entry.is_file) + int(entry.is_symlink) <= 1);
        Check(!entry.name.isEmpty());
        Check(entry.modified.isValid());
        if (!entry.is_symlink)
            Check(entry.link_target.isEmpty());
        // What a caller does next: only a plain name becomes a local path.
        QString name = entry.name;
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        if (IsSafePathComponent(name))
            Check(!SafeJoinPath(Base(), name).isEmpty());
    }
}

void Component(const QString &name)
{
    if (!IsSafePathComponent(name))
        return;
    Check(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."));
    for (QChar c : name)
        Check(c != QLatin1Char('/') && c != QLatin1Char('\\') && c != QLatin1Char(':') && c.unicode() != 0);
    Check(IsSafeRelativePath(name));
}

void Relative(const QString &path)
{
    const bool safe = IsSafeRelativePath(path);
    const QString joined = SafeJoinPath(Base(), path);
    if (!safe) {
        Check(joined.isEmpty());
        return;
    }
    if (joined.isEmpty())
        return;
    // Whatever was joined stays inside the base folder.
    const QString clean = QDir::cleanPath(joined);
    Check(clean == Base() || clean.startsWith(Base() + QLatin1Char('/')));
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        Check(IsSafePathComponent(part));
}

// The archive is unpacked into a folder of its own inside the base; afterwards every file there
// lies inside that folder, and the folder is emptied for the next input.
void Archive(const QByteArray &bytes)
{
    const QString source = Base() + QStringLiteral("/in.zip");
    const QString folder = Base() + QStringLiteral("/out");
    {
        QFile file(source);
        Check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        Check(file.write(bytes) == bytes.size());
    }
    Check(QDir().mkpath(folder));
    // Progress comes as (false, 0..100), the end as (true, 0) or (false, a negative code).
    int ends = 0;
    int result = 1;
    Compress_Pro *extractor = Compress_Pro::GetInstance();
    Check(extractor->StartExtract(source, folder, true, [&](bool ok, int code) {
        if (ok || code < 0) {
            ++ends;
            result = code;
        } else {
            Check(code <= 100);
        }
    }));
    while (extractor->IsBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    Check(ends == 1);
    // An archive refused as a whole leaves nothing in the folder, not even a part of it.
    if (result != 0 && result != Compress_Pro::kEntriesRefused)
        Check(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        Check(!info.isSymLink());
        Check(QFileInfo(info.absolutePath()).canonicalFilePath().startsWith(canonical));
    }
    // Nothing else appeared beside the archive and its folder.
    Check(QDir(Base()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() == 2);
    QDir(folder).removeRecursively();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    Base();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray rest(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 4) {
    case 0: Listing(rest); break;
    case 1: Component(QString::fromUtf8(rest)); break;
    case 2: Relative(QString::fromUtf8(rest)); break;
    default: Archive(rest); break;
    }
    return 0;
}
