#pragma once
#include "ZAVExport.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVLifeToken.h"
#include "tagFTP_FILE_INFO.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The walks over a listed device folder that the exporters share: sizing the tree (listing every
// sub-folder, one listing at a time), fetching its files into an export pack, or copying them
// below a local folder. Every walk answers its done callback once. Files whose name ends in ".tmp"
// are still being written by the device: they are left out and count as done.
//
// Stop ends every walk in progress at once, silently: late answers of the server are ignored,
// nothing more reaches the pack, and a file that was being copied below the save folder is removed,
// so a stopped copy leaves no half-written file behind.
class ZAV_EXPORT ZAVFtpTreeWalker
{
public:
    using FileList = ZAVFtpFileGetter::FileList;
    // (false, n): n bytes of the current file so far; (true, n): a file of n bytes is done.
    using Progress = std::function<void(bool finished, qint64 n)>;
    using Done = std::function<void(bool ok, QJsonObject error)>;
    // (true, n, {}) done, (false, n >= 0, {}) progress, (false, -1, error) failed.
    using FileDone = std::function<void(bool finished, qint64 n, QJsonObject error)>;
    using SizeFn = std::function<uint64_t(const tagFTP_FILE_INFO &entry)>;
    // Sees each folder of a size walk once its entries are listed, before they are walked; it may
    // drop entries of the folder's own list.
    using ListedFn = std::function<void(tagFTP_FILE_INFO &folder)>;

    explicit ZAVFtpTreeWalker(std::shared_ptr<ZAVFtpFileGetter> getter);
    ~ZAVFtpTreeWalker();
    ZAVFtpTreeWalker(const ZAVFtpTreeWalker &) = delete;
    ZAVFtpTreeWalker &operator=(const ZAVFtpTreeWalker &) = delete;

    // What a file or link entry adds to the size walk (its listed size when unset).
    void SetEntrySize(SizeFn size) { m_size = std::move(size); }
    void SetFolderListed(ListedFn listed) { m_listed = std::move(listed); }
    // Where fetched files go: the pack and the mark of its records, the folder of a copy (ending
    // in "/").
    void SetPack(const QString &packPath, uint8_t mark);
    void SetSaveFolder(const QString &folder) { m_saveFolder = folder; }
    const QString &SaveFolder() const { return m_saveFolder; }

    // Lists every folder below the listing and sums sizes: each folder entry's size becomes the
    // total of the entries below it, *total grows by the whole sum.
    void CountDirSize(size_t position, FileList listing, std::shared_ptr<uint64_t> total, const QString &folderPath,
                      Done done);
    // The same size walk for an owner that keeps its own session and lifetime: it lists on the
    // getter while that lives and stops silently once watch dies; an unset size takes the listed
    // size of a file or link.
    static void CountDirSizeOn(std::weak_ptr<ZAVFtpFileGetter> getter, const ZAVLifeWatch &watch, SizeFn size,
                               size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                               const QString &folderPath, Done done, ListedFn listed = ListedFn());
    // saveType 0 fetches into the pack, any other copies below the save folder.
    void SaveDir(size_t position, FileList listing, const QString &folderPath, Progress progress, Done done,
                 int saveType);
    void SaveDirToLocalPack(size_t position, FileList listing, const QString &folderPath, Progress progress,
                            Done done);
    void SaveDirToLocalDir(size_t position, FileList listing, const QString &folderPath, Progress progress, Done done);
    void SaveFileToLocalPack(const QString &path, FileDone handler);
    // A link is fetched from its target and recorded under its own path.
    void SaveLinkToLocalPack(const QString &recordName, const QString &fetchPath, FileDone handler);
    void SaveFileToLocalDir(const QString &path, FileDone handler);

    void Stop();

    // Where a link entry of a listed folder points: its target, taken below the folder unless it
    // is absolute.
    static QString LinkTarget(const QString &folderPath, const QString &linkName);

private:
    // The walk behind both saves: toPack fetches into the pack, otherwise below the save folder.
    void SaveEntries(size_t position, FileList listing, const QString &folderPath, Progress progress, Done done,
                     bool toPack);
    uint64_t EntrySize(const tagFTP_FILE_INFO &entry) const;

    std::shared_ptr<ZAVFtpFileGetter> m_getter;
    SizeFn m_size;
    ListedFn m_listed;
    QString m_packPath;
    uint8_t m_mark = 0xA0;
    QString m_saveFolder;
    QString m_copying; // the local file a copy is writing, until it is complete
    ZAVLifeToken m_life;
};
