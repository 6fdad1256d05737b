#include "Compress_Pro.h"
#include "ZAVLogger.h"
#include "ZAVPartialFile.h"
#include "ZAVSafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QSet>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <zlib.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

Compress_Pro *Compress_Pro::GetInstance()
{
    // Created on first use and never destroyed: a job may still be ending when the process exits.
    static Compress_Pro *instance = [] {
        auto *created = new Compress_Pro();
        connect(created, &Compress_Pro::CompressResult, created, &Compress_Pro::OnCompressResult);
        return created;
    }();
    return instance;
}

Compress_Pro::Compress_Pro() : QThread(nullptr) {}

bool Compress_Pro::StartCompress(const QString &source, const QString &destination, Callback callback)
{
    return StartExtract(source, destination, false, std::move(callback));
}

bool Compress_Pro::StartExtract(const QString &source, const QString &destination, bool extract, Callback callback)
{
    if (m_busy)
        return false;
    // The previous run has reported; let its thread end before the next starts.
    wait();
    m_source = source;
    m_destination = destination;
    m_extract = extract;
    m_callback = std::move(callback);
    m_refused.clear();
    m_made.clear();
    m_cancel = false;
    ++m_job;
    m_busy = true;
    start(QThread::InheritPriority);
    return true;
}

uint64_t Compress_Pro::StartCancellableCompress(const QString &source, const QString &destination, Callback callback)
{
    return StartExtract(source, destination, false, std::move(callback)) ? m_job : 0;
}

void Compress_Pro::Cancel(uint64_t job)
{
    if (!m_busy || job == 0 || job != m_job)
        return;
    m_callback = nullptr;
    m_cancel = true;
}

void Compress_Pro::OnCompressResult(bool ok, int code)
{
    m_busy = false;
    Callback callback = m_callback;
    if (callback)
        callback(ok, code);
}

void Compress_Pro::Report(int n)
{
    // Progress goes to the instance's own thread, queued before the final result.
    QMetaObject::invokeMethod(this, [this, n] {
        Callback callback = m_callback;
        if (callback)
            callback(false, n);
    }, Qt::QueuedConnection);
}

void Compress_Pro::run()
{
    int code = 0;
    QStringList refused;
    if (m_source.isEmpty() || m_destination.isEmpty()) {
        code = -51;
    } else if (m_extract) {
        code = ExtractArchive(m_source, m_destination, refused);
        // Handed to the creating thread ahead of the result, which is queued behind it.
        if (!refused.isEmpty())
            QMetaObject::invokeMethod(this, [this, refused] { m_refused = refused; }, Qt::QueuedConnection);
    } else {
        QString made;
        code = CompressFile(QFile::encodeName(m_source), QFile::encodeName(m_destination), made);
        if (code == 0 && !QFile::remove(m_source))
            ZAV_LOG(Warning) << "compressed, but the source could not be removed: " << m_source.toStdString();
        // Handed to the creating thread ahead of the result, which is queued behind it.
        if (code == 0)
            QMetaObject::invokeMethod(this, [this, made] { m_made = made; }, Qt::QueuedConnection);
    }
    if (code != 0)
        ZAV_LOG(Warning) << (m_extract ? "extract " : "compress ") << m_source.toStdString() << " failed: " << code;
    emit CompressResult(code == 0, code);
}

int Compress_Pro::CompressFile(const QByteArray &source, const QByteArray &destination, QString &made)
{
    if (source.isNull() || destination.isNull())
        return -52;
    const QFileInfo target(QFile::decodeName(destination));
    if (!target.dir().exists())
        return -53;
    FILE *in = std::fopen(source.constData(), "rb");
    if (!in)
        return -53;
    ZAVPartialFile partial(target.absoluteFilePath());
    if (!partial.Open()) {
        std::fclose(in);
        return -53;
    }
    z_stream stream {};
    int code = deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    if (code != Z_OK) {
        std::fclose(in);
        return code;
    }
    std::unique_ptr<unsigned char[]> input(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[kChunk]);
    int result = 0;
    int flush = Z_NO_FLUSH;
    do {
        const size_t got = std::fread(input.get(), 1, kChunk, in);
        if (std::ferror(in)) {
            result = -1;
            break;
        }
        if (m_cancel) {
            result = kCancelled;
            break;
        }
        Report(int(got));
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        stream.avail_in = uInt(got);
        stream.next_in = input.get();
        do {
            stream.avail_out = kChunk;
            stream.next_out = output.get();
            deflate(&stream, flush);
            const qint64 have = kChunk - stream.avail_out;
            if (partial.Device()->write(reinterpret_cast<const char *>(output.get()), have) != have) {
                result = -1;
                break;
            }
        } while (stream.avail_out == 0);
    } while (result == 0 && flush != Z_FINISH);
    deflateEnd(&stream);
    std::fclose(in);
    if (result != 0)
        return result; // the partial file goes with `partial`
    return partial.CommitAsNew(&made) ? 0 : -1;
}

namespace {

// The sum of the sizes the entries claim: a claim is any 64-bit number, so the sum stops at the
// largest one instead of wrapping round to a small total.
quint64 SaturatingAdd(quint64 a, quint64 b)
{
    return b > std::numeric_limits<quint64>::max() - a ? std::numeric_limits<quint64>::max() : a + b;
}

bool IsInside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Where an archive is unpacked before its files go into the destination: a fresh folder beside
// the destination, on the same file system so that moving a file in is a rename. When the
// destination's parent cannot take it, a hidden folder inside the destination serves.
std::unique_ptr<QTemporaryDir> MakeStaging(const QString &root)
{
    const QFileInfo info(root);
    if (!info.isRoot()) {
        auto beside = std::make_unique<QTemporaryDir>(root + QStringLiteral(".partial-XXXXXX"));
        if (beside->isValid() && QStorageInfo(beside->path()).rootPath() == QStorageInfo(root).rootPath())
            return beside;
    }
    auto inside = std::make_unique<QTemporaryDir>(root + QStringLiteral("/.unpack-XXXXXX"));
    return inside->isValid() ? std::move(inside) : nullptr;
}

struct StagedFile
{
    QString staged;
    QString target;
};

// True when every folder can be made and every file moved in: the first thing that exists on the
// way to a target is a folder, and no file's target is a folder.
bool CanPlace(const QString &root, const QStringList &folders, const std::vector<StagedFile> &files)
{
    auto wayIsClear = [&root](QString path) {
        while (path != root && IsInside(path, root)) {
            const QFileInfo info(path);
            if (info.exists() || info.isSymLink())
                return info.isDir();
            path = info.path();
        }
        return true;
    };
    for (const QString &folder : folders) {
        if (!wayIsClear(folder))
            return false;
    }
    for (const StagedFile &file : files) {
        const QFileInfo info(file.target);
        if (info.isDir() || !wayIsClear(info.path()))
            return false;
    }
    return true;
}

constexpr size_t kExtractBlock = 256 * 1024;

} // namespace

int Compress_Pro::ExtractArchive(const QString &source, const QString &folder, QStringList &refused)
{
    const QByteArray resolved = ResolveFolderPath(folder);
    if (resolved.isNull())
        return -52;
    const QString root = QFileInfo(QFile::decodeName(resolved)).canonicalFilePath();
    QuaZip zip(source);
    if (root.isEmpty() || !zip.open(QuaZip::mdUnzip))
        return -52;
    const int count = zip.getEntriesCount();
    if (count > kMaxEntries) {
        ZAV_LOG(Warning) << "archive " << source.toStdString() << " holds " << count << " entries: refused";
        return -54;
    }
    const std::unique_ptr<QTemporaryDir> staging = MakeStaging(root);
    if (!staging) {
        ZAV_LOG(Warning) << "no folder to unpack " << source.toStdString() << " into beside " << root.toStdString();
        return -53;
    }
    const QString stagingRoot = QFileInfo(staging->path()).canonicalFilePath();
    QStringList folders;
    std::vector<StagedFile> files;
    // Every target once: a second entry of a name would overwrite the first one's staged bytes
    // and then find nothing left to move.
    QSet<QString> fileTargets;
    QSet<QString> folderTargets;
    quint64 total = 0;
    int index = 0;
    // One buffer for every entry: reads of a few KiB cost a call through the zip layers each, which
    // for a package of many megabytes is most of its unpacking time.
    std::vector<char> buffer(kExtractBlock);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++index) {
        Report(count > 0 ? index * 100 / count : 0);
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            return zip.getZipError() ? zip.getZipError() : -54;
        const QString name = info.name;
        const bool folderEntry = name.endsWith(QLatin1Char('/')) || (info.externalAttr & 0x10) != 0;
        // Absolute names, drive letters, backslashes, ".." and links out of the destination never
        // leave it; nor does a name that would land in the unpacking folder.
        const QString target = name.startsWith(QLatin1Char('/')) ? QString() : SafeJoinPath(root, name);
        if (target.isEmpty() || IsInside(target, stagingRoot)) {
            ZAV_LOG(Warning) << "archive entry refused (outside the destination): " << name.toStdString();
            refused << name;
            continue;
        }
        // A refused archive places nothing, so after the first refusal the rest is only named.
        if (!refused.isEmpty())
            continue;
        const QString staged = stagingRoot + QLatin1Char('/') + QDir::cleanPath(name);
        if (fileTargets.contains(target) || (!folderEntry && folderTargets.contains(target))) {
            ZAV_LOG(Warning) << "archive " << source.toStdString() << " holds two entries of one name: "
                             << name.toStdString() << ": refused";
            return -54;
        }
        if (folderEntry) {
            QDir().mkpath(staged);
            if (!folderTargets.contains(target))
                folders << target;
            folderTargets.insert(target);
            continue;
        }
        fileTargets.insert(target);
        total = SaturatingAdd(total, info.uncompressedSize);
        if (total > kMaxExtractedBytes) {
            ZAV_LOG(Warning) << "archive " << source.toStdString() << " unpacks to more than " << kMaxExtractedBytes
                             << " bytes: refused";
            return -54;
        }
        QDir().mkpath(QFileInfo(staged).path());
        QFile out(staged);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return -53;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return entry.getZipError() ? entry.getZipError() : -54;
        quint64 written = 0;
        for (;;) {
            const qint64 got = entry.read(buffer.data(), qint64(buffer.size()));
            if (got < 0)
                return -54;
            if (got == 0)
                break;
            written += quint64(got);
            // The header's size is a claim; the bytes are counted as they come.
            if (written > info.uncompressedSize || out.write(buffer.data(), got) != got)
                return -54;
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK || !out.flush())
            return -54;
        files.push_back({staged, target});
    }
    zip.close();
    if (!refused.isEmpty())
        return kEntriesRefused; // the staged entries go with the staging folder
    if (!CanPlace(root, folders, files)) {
        ZAV_LOG(Warning) << "archive " << source.toStdString() << " does not fit what is in " << root.toStdString()
                         << " (a file where a folder is, or the reverse): refused";
        return -53;
    }
    for (const QString &made : folders)
        QDir().mkpath(made);
    for (const StagedFile &file : files) {
        // A rename replaces a file of the same name in one step.
        if (!QDir().mkpath(QFileInfo(file.target).path()) ||
            std::rename(QFile::encodeName(file.staged).constData(), QFile::encodeName(file.target).constData()) != 0) {
            ZAV_LOG(Warning) << "could not move " << file.target.toStdString() << " into place";
            return -53;
        }
    }
    return 0;
}

QByteArray WideToAnsi(const QString &path)
{
    return path.isNull() ? QByteArray() : path.toUtf8();
}

QByteArray WideToUtf8(const QString &path)
{
    return path.isNull() ? QByteArray() : path.toUtf8();
}

QByteArray AnsiToUtf8(const QByteArray &path)
{
    return path;
}

QByteArray Utf8ToAnsi(const QByteArray &path)
{
    return path;
}

QByteArray ResolveFolderPath(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return QByteArray();
    return QFile::encodeName(path);
}

QByteArray GetOpenableFilePath(const QString &path)
{
    const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    if (cut < 0)
        return ResolveFolderPath(path);
    const QByteArray folder = ResolveFolderPath(cut == 0 ? QStringLiteral("/") : path.left(cut));
    if (folder.isNull())
        return QByteArray();
    return (cut == 0 ? QByteArray() : folder) + QFile::encodeName(path.mid(cut)).replace('\\', '/');
}
