/*
 * Walks a listed folder tree by callbacks: a loop passes over entries that need no server, stops
 * at the first one that does, and the answer's callback resumes at the next position. The size
 * walk lists folders and fills in their children and sizes; the save walk lists nothing itself and
 * reads those children, so a tree is sized, or otherwise listed in full, before it is saved. Both
 * go depth first with one request outstanding. Callbacks hold a watch taken from the life token
 * and drop out once it is dead, which is how a stop reaches a walk waiting for the server.
 */
#include "ZAVFtpTreeWalker.h"

#include "ZAVExportPack.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

ZAVFtpTreeWalker::ZAVFtpTreeWalker(std::shared_ptr<ZAVFtpFileGetter> getter) : m_getter(std::move(getter)) {}

ZAVFtpTreeWalker::~ZAVFtpTreeWalker()
{
    Stop();
    m_life.Revoke();
}

void ZAVFtpTreeWalker::SetPack(const QString &packPath, uint8_t mark)
{
    m_packPath = packPath;
    m_mark = mark;
}

// Kills the outstanding watches first, so no late callback touches the partial file or starts
// another one, then removes that file. The token is renewed rather than ended, so a new walk can
// start afterwards.
void ZAVFtpTreeWalker::Stop()
{
    m_life.Renew();
    if (!m_copying.isEmpty())
        QFile::remove(m_copying);
    m_copying.clear();
}

QString ZAVFtpTreeWalker::LinkTarget(const QString &folderPath, const QString &linkName)
{
    // The folder path has to end in "/", as the link name is appended directly. Cleaning resolves
    // the dots: "../c" in "/a/b/" gives "/a/c", while "/x/y" stays as it is.
    return QDir::cleanPath(linkName.startsWith(QLatin1Char('/')) ? linkName : folderPath + linkName);
}

uint64_t ZAVFtpTreeWalker::EntrySize(const tagFTP_FILE_INFO &entry) const
{
    if (m_size)
        return m_size(entry);
    // A negative size counts as 0; converted directly, -1 would become the largest 64-bit value
    // and ruin the sum.
    return uint64_t(std::max<int64_t>(entry.size, 0));
}

void ZAVFtpTreeWalker::CountDirSize(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                                    const QString &folderPath, Done done)
{
    // The size function may use this object because the walk checks the watch before it goes on
    // after each answer. The folder hook is copied here, so replacing it later does not affect a
    // walk already running.
    CountDirSizeOn(
        m_getter, m_life.Watch(), [this](const tagFTP_FILE_INFO &entry) { return EntrySize(entry); }, position,
        std::move(listing), std::move(total), folderPath, std::move(done), m_listed);
}

void ZAVFtpTreeWalker::CountDirSizeOn(std::weak_ptr<ZAVFtpFileGetter> getter, const ZAVLifeWatch &watch, SizeFn size,
                                      size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                                      const QString &folderPath, Done done, ListedFn listed)
{
    // Locked anew for each call while the callbacks keep only the weak pointer, so a waiting walk
    // does not keep the session alive.
    const std::shared_ptr<ZAVFtpFileGetter> session = getter.lock();
    for (; listing && position < listing->size(); ++position) {
        tagFTP_FILE_INFO &entry = (*listing)[position];
        if (entry.type != tagFTP_FILE_INFO::Folder) {
            *total += size ? size(entry) : uint64_t(std::max<int64_t>(entry.size, 0));
            continue;
        }
        // A session that is gone answers nothing more, as it would not have answered this listing.
        if (!session)
            return;
        const QString child = folderPath + entry.name + QLatin1Char('/');
        // The answer fills the entry's own children list. The callback captures the listing and
        // the position, which keeps the entry alive and lets it be found again.
        session->ListPath(child, entry.children,
                          [getter, watch, size, position, listing, total, folderPath, child, done,
                           listed](bool ok, QJsonObject error) {
                              if (!watch)
                                  return;
                              if (!ok) {
                                  done(false, error);
                                  return;
                              }
                              tagFTP_FILE_INFO &folder = (*listing)[position];
                              if (listed)
                                  listed(folder);
                              // A separate sum per folder keeps its siblings out of its size. With
                              // a 5-byte file beside a folder holding 10 and 20 bytes, the folder
                              // gets size 30 and the total reaches 35.
                              auto sub = std::make_shared<uint64_t>(0);
                              CountDirSizeOn(getter, watch, size, 0, folder.children, sub, child,
                                             [getter, watch, size, position, listing, total, folderPath, sub,
                                              done, listed](bool subOk, QJsonObject subError) {
                                                 if (!watch)
                                                     return;
                                                 if (!subOk) {
                                                     done(false, subError);
                                                     return;
                                                 }
                                                 (*listing)[position].size = int64_t(*sub);
                                                 *total += *sub;
                                                 // Resumes the parent listing behind the finished
                                                 // folder, with the same total and callback.
                                                 CountDirSizeOn(getter, watch, size, position + 1, listing, total,
                                                                folderPath, done, listed);
                                             },
                                             listed);
                          });
        return;
    }
    // Reached when the listing is used up; a null or empty one succeeds at once and adds nothing.
    done(true, QJsonObject());
}

void ZAVFtpTreeWalker::SaveDir(size_t position, FileList listing, const QString &folderPath, Progress progress,
                               Done done, int saveType)
{
    if (saveType == 0)
        SaveDirToLocalPack(position, std::move(listing), folderPath, std::move(progress), std::move(done));
    else
        SaveDirToLocalDir(position, std::move(listing), folderPath, std::move(progress), std::move(done));
}

void ZAVFtpTreeWalker::SaveDirToLocalPack(size_t position, FileList listing, const QString &folderPath,
                                          Progress progress, Done done)
{
    SaveEntries(position, std::move(listing), folderPath, std::move(progress), std::move(done), true);
}

void ZAVFtpTreeWalker::SaveDirToLocalDir(size_t position, FileList listing, const QString &folderPath,
                                         Progress progress, Done done)
{
    SaveEntries(position, std::move(listing), folderPath, std::move(progress), std::move(done), false);
}

void ZAVFtpTreeWalker::SaveEntries(size_t position, FileList listing, const QString &folderPath, Progress progress,
                                   Done done, bool toPack)
{
    // Each call takes a fresh watch, so the continuation has to test its old one before calling
    // again: after a stop, a new call would get a live watch and the walk would carry on.
    const ZAVLifeWatch watch = m_life.Watch();
    for (; listing && position < listing->size(); ++position) {
        const tagFTP_FILE_INFO entry = (*listing)[position];
        const QString path = folderPath + entry.name;
        const auto next = [this, watch, position, listing, folderPath, progress, done, toPack] {
            if (watch)
                SaveEntries(position + 1, listing, folderPath, progress, done, toPack);
        };
        if (entry.type == tagFTP_FILE_INFO::Folder) {
            // The folder's entries are walked from 0 with the same progress callback. Its end is
            // not reported to the caller but moves this level on; a failure goes up through each
            // level and ends the whole walk.
            SaveEntries(0, entry.children, path + QLatin1Char('/'), progress,
                        [watch, done, next](bool ok, QJsonObject error) {
                            if (!watch)
                                return;
                            if (ok)
                                next();
                            else
                                done(false, error);
                        },
                        toPack);
            return;
        }
        // The sign of n separates failure from progress, since finished is false in both.
        // Completion is reported before the next entry starts.
        const FileDone handler = [watch, progress, done, next](bool finished, qint64 n, QJsonObject error) {
            if (!watch)
                return;
            if (finished) {
                progress(true, n);
                next();
            } else if (n < 0) {
                done(false, error);
            } else {
                progress(false, n);
            }
        };
        // A pack records a link under its own name; a copy follows it like a file.
        if (toPack && entry.type == tagFTP_FILE_INFO::SymLink) {
            SaveLinkToLocalPack(path, LinkTarget(folderPath, entry.link_name), handler);
            return;
        }
        // Only the listed size is reported, with no transfer, and the loop goes straight on to the
        // next entry. Folders were handled above, so one with such a name is still walked.
        if (path.endsWith(QLatin1String(".tmp"))) {
            progress(true, entry.size);
            continue;
        }
        if (toPack)
            SaveFileToLocalPack(path, handler);
        else
            SaveFileToLocalDir(path, handler);
        return;
    }
    done(true, QJsonObject());
}

void ZAVFtpTreeWalker::SaveFileToLocalPack(const QString &path, FileDone handler)
{
    SaveLinkToLocalPack(path, path, [path, handler](bool finished, qint64 n, QJsonObject error) {
        if (!finished && n < 0)
            ZAV_LOG(Info) << "DownloadFile " << path << " failed";
        handler(finished, n, error);
    });
}

void ZAVFtpTreeWalker::SaveLinkToLocalPack(const QString &recordName, const QString &fetchPath, FileDone handler)
{
    const ZAVLifeWatch watch = m_life.Watch();
    // The command's result is ignored, so the fetch follows even if it failed. Pack path and mark
    // are read when the answer arrives, not when this method is called.
    m_getter->SendRawCommand(QStringLiteral("PWD"), [this, watch, recordName, fetchPath, handler](bool, QJsonObject) {
        if (!watch)
            return;
        // A download that ends after a stop must not add its record to a pack that was dropped.
        ZAVExportPack::AppendRemoteFile(
            m_getter, fetchPath, recordName, m_packPath, m_mark,
            [watch, handler](bool ok, qint64 length, QJsonObject error) {
                // A failure is passed as -1 whatever the length, because 0 or more would read as
                // progress and leave the walk waiting.
                if (watch)
                    handler(ok, ok ? length : -1, error);
            },
            watch.Hook());
    });
}

void ZAVFtpTreeWalker::SaveFileToLocalDir(const QString &path, FileDone handler)
{
    const ZAVLifeWatch watch = m_life.Watch();
    m_getter->SendRawCommand(QStringLiteral("PWD"), [this, watch, path, handler](bool, QJsonObject) {
        if (!watch)
            return;
        // The device's names become local names only when every component is a plain name that keeps
        // the file below the save folder.
        QString relative = path;
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // The save folder must end in "/", since its last character is cut off before the join.
        QString base = m_saveFolder;
        base.chop(1);
        const QString local = IsSafeRelativePath(relative) ? SafeJoinPath(base, relative) : QString();
        if (local.isEmpty()) {
            ZAV_LOG(Warning) << "refused a device file name as a local path: " << path;
            // The -1 marks a failure, so one refused name ends the whole save walk instead of
            // being skipped.
            handler(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), 2}});
            return;
        }
        // Local folders are created only here, for a file about to be copied, so an empty device
        // folder leaves none behind.
        QDir().mkpath(QFileInfo(local).absolutePath());
        // Set before the download starts, so a stop at any point of the transfer finds the file.
        // One path is enough because a walk copies one file at a time.
        m_copying = local;
        m_getter->DownloadFileToLocal(path, local, [this, watch, local, handler](bool finished, qint64 n, QJsonObject error) {
            if (!watch)
                return;
            if (finished) {
                // Cleared before the handler runs: the file is complete and a later stop must keep
                // it, and the handler may go on to the next copy, which sets the path again. The
                // size reported is that of the file on disk, not n.
                m_copying.clear();
                handler(true, QFileInfo(local).size(), error);
                return;
            }
            if (n < 0) {
                // A file that broke off halfway is not kept as if it were the device's file.
                QFile::remove(local);
                m_copying.clear();
            }
            handler(false, n, error);
        });
    });
}
