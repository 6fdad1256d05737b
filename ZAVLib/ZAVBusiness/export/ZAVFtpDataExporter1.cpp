#include "ZAVFtpDataExporter1.h"

#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVLogger.h"
#include "ZAVSafePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegExp>

#include <algorithm>
#include <vector>

namespace {
const QString kError = QStringLiteral("ERROR");
const QString kEvent = QStringLiteral("EVENT");
const QString kProgressEvent = QStringLiteral("download_data_file_progress");

QJsonObject Item(const tagFTP_FILE_INFO &e)
{
    return QJsonObject{{QStringLiteral("NAME"), e.name},
                       {QStringLiteral("SIZE"), int32_t(uint32_t(uint64_t(e.size)))},
                       {QStringLiteral("DATE"), int32_t(e.modify_time)}};
}
} // namespace

ZAVFtpDataExporter1::ZAVFtpDataExporter1(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter(std::move(attribute))
{
}

ZAVFtpDataExporter1::~ZAVFtpDataExporter1()
{
    m_life.Revoke();
}

void ZAVFtpDataExporter1::SetDataDir(uint8_t kind, const QString &folder)
{
    m_folders[kind] = folder;
}

const tagFTP_FILE_INFO *ZAVFtpDataExporter1::FindFileInfo(uint8_t kind, const QString &name) const
{
    const auto it = m_listings.find(kind);
    if (it == m_listings.end() || !it->second)
        return nullptr;
    for (const tagFTP_FILE_INFO &e : *it->second)
        if (e.name == name)
            return &e;
    return nullptr;
}

QString ZAVFtpDataExporter1::RemoteFolder(uint8_t kind)
{
    return m_remoteRoot + m_folders[kind];
}

void ZAVFtpDataExporter1::Fail(Reply reply, int step, QJsonObject error)
{
    error.insert(kError, QStringLiteral("failure"));
    error.insert(QStringLiteral("ERROR_STEP_CODE"), step);
    if (reply)
        reply(error);
}

int ZAVFtpDataExporter1::Percent(uint64_t done, uint64_t total)
{
    if (total == 0)
        return -1;
    return int(std::min<uint64_t>(done * 100 / total, 100));
}

void ZAVFtpDataExporter1::PushProgress(int percent)
{
    emit PushData(QJsonObject{{kEvent, kProgressEvent}, {QStringLiteral("PROGRESS"), percent}});
}

void ZAVFtpDataExporter1::PushDownloadResult(bool ok)
{
    emit PushData(QJsonObject{{kEvent, kProgressEvent}, {kError, ok ? QStringLiteral("SUCCESS") : QStringLiteral("FAILURE")}});
}

QString ZAVFtpDataExporter1::SaveFolder(const QJsonObject &request)
{
    QString folder = QDir::fromNativeSeparators(request.value(QStringLiteral("save_path")).toString());
    if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
    return folder;
}

QString ZAVFtpDataExporter1::NewPackName()
{
    return ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
}

QString ZAVFtpDataExporter1::PackPath() const
{
    return ZAVExportPack::PackPath(m_packName);
}

void ZAVFtpDataExporter1::DiscardPack()
{
    if (!m_packName.isEmpty())
        QFile::remove(PackPath());
    m_packName.clear();
}

void ZAVFtpDataExporter1::SwitchFilePage(bool enter, std::function<void(const bool &)> done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    if (!enter) {
        m_mounter->DeMount([done](bool ok) {
            if (done)
                done(ok);
        });
        return;
    }
    m_mounter->Mount([this, watch, done](bool mounted) {
        if (!watch)
            return;
        if (!mounted) {
            if (done)
                done(false);
            return;
        }
        m_getter->CloseFtp([this, watch, done] {
            if (!watch)
                return;
            m_getter->ConnectFtp([this, watch, done](bool ok, QJsonObject) {
                if (!watch)
                    return;
                if (!ok || m_optionFlag == 0) {
                    if (done)
                        done(ok);
                    return;
                }
                // A device whose root holds "v2" reads packs of the newer record layout.
                m_getter->CloseFtp([this, watch, done] {
                    if (!watch)
                        return;
                    m_getter->ConnectFtp([this, watch, done](bool again, QJsonObject) {
                        if (!watch)
                            return;
                        if (!again) {
                            if (done)
                                done(true);
                            return;
                        }
                        m_getter->ListPath(RemoteFolder(104), m_listings[104], [this, watch, done](bool listed, QJsonObject) {
                            if (!watch)
                                return;
                            if (listed && m_listings[104])
                                for (const tagFTP_FILE_INFO &e : *m_listings[104])
                                    if (e.type == tagFTP_FILE_INFO::Folder && e.name == QLatin1String("v2"))
                                        m_packMark = 0xA2;
                            if (done)
                                done(true);
                        });
                    });
                });
            });
        });
    });
}

void ZAVFtpDataExporter1::WalkDataDirs(size_t position, FileList listing, std::shared_ptr<uint64_t> total,
                                       const QString &folderPath, Done done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    for (; listing && position < listing->size(); ++position) {
        tagFTP_FILE_INFO &entry = (*listing)[position];
        if (entry.type != tagFTP_FILE_INFO::Folder) {
            *total += EntrySize(entry);
            continue;
        }
        const QString child = folderPath + entry.name + QLatin1Char('/');
        m_getter->ListPath(child, entry.children,
                           [this, watch, position, listing, total, folderPath, child, done](bool ok, QJsonObject error) {
                               if (!watch)
                                   return;
                               if (!ok) {
                                   done(false, error);
                                   return;
                               }
                               tagFTP_FILE_INFO &folder = (*listing)[position];
                               auto sub = std::make_shared<uint64_t>(0);
                               WalkDataDirs(0, folder.children, sub, child,
                                            [this, watch, position, listing, total, folderPath, sub, done](
                                                bool subOk, QJsonObject subError) {
                                                if (!watch)
                                                    return;
                                                if (!subOk) {
                                                    done(false, subError);
                                                    return;
                                                }
                                                (*listing)[position].size = int64_t(*sub);
                                                *total += *sub;
                                                WalkDataDirs(position + 1, listing, total, folderPath, done);
                                            });
                           });
        return;
    }
    done(true, QJsonObject());
}

QJsonObject ZAVFtpDataExporter1::MakeFileList(uint8_t first, uint8_t second)
{
    std::map<QString, tagFTP_FILE_INFO> entries;
    std::map<QString, uint32_t> groups;
    std::map<QString, QStringList> attached;

    if (const FileList &s = m_listings[second]) {
        bool skipped = false;
        for (const tagFTP_FILE_INFO &e : *s) {
            if (e.type == tagFTP_FILE_INFO::Folder || !e.name.startsWith(QLatin1String("FLY")))
                continue;
            // The newest record may still be written by the device.
            if (!skipped) {
                skipped = true;
                continue;
            }
            entries[e.name] = e;
            groups[e.name] = e.modify_time;
        }
    }
    if (const FileList &f = m_listings[first]) {
        bool skipped = false;
        const QRegExp iosd(QStringLiteral("iosd-(.*)\\.txt"));
        for (const tagFTP_FILE_INFO &e : *f) {
            bool numeric = false;
            e.name.toInt(&numeric, 10);
            if (e.type != tagFTP_FILE_INFO::Folder || !numeric)
                continue;
            if (!skipped) {
                skipped = true;
                continue;
            }
            entries[e.name] = e;
            groups[e.name] = e.modify_time;
            if (!e.children)
                continue;
            bool matched = false;
            for (const tagFTP_FILE_INFO &c : *e.children) {
                if (c.type == tagFTP_FILE_INFO::Folder || iosd.indexIn(c.name) < 0)
                    continue;
                const QString fly = QStringLiteral("FLY%1.DAT").arg(iosd.cap(1));
                const auto g = groups.find(fly);
                if (g == groups.end())
                    continue;
                if (!matched || g->second > groups[e.name])
                    groups[e.name] = g->second;
                matched = true;
                attached[e.name].append(fly);
                groups.erase(g);
            }
        }
    }

    std::vector<std::pair<QString, uint32_t>> order(groups.begin(), groups.end());
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    const QString k1 = second == 100 ? QStringLiteral("FC_FILE") : QString();
    const QString k2 = first == 101 ? QStringLiteral("VISION_FILE")
                                    : (first == 102 ? QStringLiteral("PERCEPTION_FILE") : QString());
    QJsonArray list;
    int index = 0;
    for (const auto &g : order) {
        QJsonArray files;
        QJsonArray folders;
        if (g.first.startsWith(QLatin1String("FLY"))) {
            files.append(Item(entries[g.first]));
        } else {
            folders.append(Item(entries[g.first]));
            for (const QString &fly : attached[g.first])
                files.append(Item(entries[fly]));
        }
        QJsonObject group{{QStringLiteral("INDEX"), ++index}, {QStringLiteral("DATE"), int32_t(g.second)}};
        group.insert(k1, files);
        group.insert(k2, folders);
        list.append(group);
    }
    return QJsonObject{{QStringLiteral("FILE_LIST"), list}};
}

void ZAVFtpDataExporter1::GetDataFileList(const QJsonObject &request, Reply reply)
{
    const int type = request.value(QStringLiteral("type")).toInt();
    const uint8_t first = type == 0 ? 101 : uint8_t(type);
    const uint8_t second = type == 0 ? 100 : 105;
    ListKinds(first, second, [this, first, second] { return MakeFileList(first, second); }, std::move(reply));
}

void ZAVFtpDataExporter1::ListKinds(uint8_t first, int second, std::function<QJsonObject()> build, Reply reply)
{
    const ZAVLifeWatch watch = m_life.Watch();
    EnterFilePage([this, watch, reply, first, second, build](bool entered) {
        if (!watch)
            return;
        if (!entered)
            return Fail(reply, 1);
        m_getter->CloseFtp([this, watch, reply, first, second, build] {
            if (!watch)
                return;
            m_getter->ConnectFtp([this, watch, reply, first, second, build](bool ok, QJsonObject error) {
                if (!watch)
                    return;
                if (!ok)
                    return Fail(reply, 1, error);
                m_getter->ListPath(RemoteFolder(first), m_listings[first], [=](bool listed, QJsonObject listError) {
                    if (!watch)
                        return;
                    if (!listed)
                        return Fail(reply, 2, listError);
                    auto scratch = std::make_shared<uint64_t>(0);
                    WalkDataDirs(0, m_listings[first], scratch, RemoteFolder(first), [=](bool walked, QJsonObject walkError) {
                        if (!watch)
                            return;
                        if (!walked)
                            return Fail(reply, 3, walkError);
                        const auto answer = [reply, build] {
                            QJsonObject list = build();
                            list.insert(kError, QStringLiteral("success"));
                            if (reply)
                                reply(list);
                        };
                        if (second < 0)
                            return answer();
                        m_getter->ListPath(RemoteFolder(uint8_t(second)), m_listings[uint8_t(second)],
                                           [=](bool ok2, QJsonObject error2) {
                                               if (!watch)
                                                   return;
                                               if (!ok2)
                                                   return Fail(reply, 4, error2);
                                               answer();
                                           });
                    });
                });
            });
        });
    });
}

uint64_t ZAVFtpDataExporter1::EntrySize(const tagFTP_FILE_INFO &entry)
{
    return uint64_t(std::max<int64_t>(entry.size, 0));
}

uint64_t ZAVFtpDataExporter1::LinkedMovieSize(const tagFTP_FILE_INFO &entry)
{
    if (entry.type != tagFTP_FILE_INFO::SymLink)
        return ZAVFtpDataExporter1::EntrySize(entry);
    const tagFTP_FILE_INFO *movie = FindFileInfo(103, entry.name);
    return movie ? uint64_t(std::max<int64_t>(movie->size, 0)) : 0;
}

void ZAVFtpDataExporter1::ListPairedKinds(uint8_t first, uint8_t second, ListSecond listSecond, Reply reply)
{
    const ZAVLifeWatch watch = m_life.Watch();
    EnterFilePage([=](bool entered) {
        if (!watch)
            return;
        if (!entered)
            return Fail(reply, 1);
        m_getter->CloseFtp([=] {
            if (!watch)
                return;
            m_getter->ConnectFtp([=](bool ok, QJsonObject error) {
                if (!watch)
                    return;
                if (!ok)
                    return Fail(reply, 1, error);
                m_getter->ListPath(RemoteFolder(103), m_listings[103], [=](bool movies, QJsonObject movieError) {
                    if (!watch)
                        return;
                    if (!movies)
                        return Fail(reply, 2, movieError);
                    m_getter->ListPath(RemoteFolder(first), m_listings[first], [=](bool listed, QJsonObject listError) {
                        if (!watch)
                            return;
                        if (!listed)
                            return Fail(reply, 3, listError);
                        auto scratch = std::make_shared<uint64_t>(0);
                        WalkDataDirs(0, m_listings[first], scratch, RemoteFolder(first), [=](bool walked, QJsonObject walkError) {
                            if (!watch)
                                return;
                            if (!walked)
                                return Fail(reply, 4, walkError);
                            listSecond(second, [=](bool ok2, QJsonObject error2) {
                                if (!watch)
                                    return;
                                if (!ok2)
                                    return Fail(reply, 5, error2);
                                QJsonObject list = MakePairedList(first, second);
                                list.insert(kError, QStringLiteral("success"));
                                if (reply)
                                    reply(list);
                            });
                        });
                    });
                });
            });
        });
    });
}

QJsonObject ZAVFtpDataExporter1::MakePairedList(uint8_t first, uint8_t second)
{
    std::map<QString, tagFTP_FILE_INFO> byName;
    bool skipped = false;
    if (const FileList &s = m_listings[second]) {
        for (const tagFTP_FILE_INFO &e : *s) {
            if (e.type == tagFTP_FILE_INFO::Folder || !e.name.startsWith(QLatin1String("FLY")))
                continue;
            if (!skipped) {
                skipped = true;
                continue;
            }
            byName[e.name] = e;
        }
    }
    std::vector<tagFTP_FILE_INFO> files;
    for (const auto &kv : byName)
        files.push_back(kv.second);
    std::stable_sort(files.begin(), files.end(),
                     [](const tagFTP_FILE_INFO &a, const tagFTP_FILE_INFO &b) { return a.modify_time > b.modify_time; });
    const QString k1 = second == 100 ? QStringLiteral("FC_FILE") : QString();
    const QString k2 = first == 101 ? QStringLiteral("VISION_FILE") : QString();
    QJsonArray list;
    int index = 0;
    for (const tagFTP_FILE_INFO &e : files) {
        QJsonArray vision;
        if (const tagFTP_FILE_INFO *v = FindFileInfo(first, QStringLiteral("iosd") + e.name.mid(3, 3)))
            vision.append(Item(*v));
        QJsonObject group{{QStringLiteral("INDEX"), ++index}, {QStringLiteral("DATE"), int32_t(e.modify_time)}};
        group.insert(k1, QJsonArray{Item(e)});
        group.insert(k2, vision);
        list.append(group);
    }
    return QJsonObject{{QStringLiteral("FILE_LIST"), list}};
}

void ZAVFtpDataExporter1::DownloadDataFile(const QJsonObject &request, Reply reply)
{
    if (reply)
        reply(QJsonObject{{kError, QStringLiteral("success")}});
    const ZAVLifeWatch watch = m_life.Watch();
    m_getter->CloseFtp([this, watch, request] {
        if (!watch)
            return;
        m_getter->ConnectFtp([this, watch, request](bool ok, QJsonObject) {
            if (!watch)
                return;
            if (!ok) {
                DiscardPack();
                return PushDownloadResult(false);
            }
            m_savePath = SaveFolder(request);
            if (m_packName.isEmpty())
                m_packName = NewPackName();
            const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
            const QString name = request.value(QStringLiteral("name")).toString();
            const tagFTP_FILE_INFO *found = FindFileInfo(kind, name);
            if (!found) {
                DiscardPack();
                return PushDownloadResult(false);
            }
            const tagFTP_FILE_INFO entry = *found;
            m_singleDone = 0;
            m_singleLast = -1;
            const QString path = RemoteFolder(kind) + name;
            const uint64_t total = uint64_t(std::max<int64_t>(entry.size, 0));
            const auto report = [this](uint64_t done, uint64_t all) {
                const int p = Percent(done, all);
                if (p >= 0 && p != m_singleLast) {
                    m_singleLast = p;
                    PushProgress(p);
                }
            };
            if (entry.type != tagFTP_FILE_INFO::Folder) {
                SaveFileToLocalPack(path, [this, watch, report, total](bool finished, qint64 n, QJsonObject) {
                    if (!watch)
                        return;
                    if (finished)
                        return PushDownloadResult(true);
                    if (n < 0) {
                        DiscardPack();
                        return PushDownloadResult(false);
                    }
                    report(m_singleDone + uint64_t(n), total);
                });
                return;
            }
            SaveDirToLocalPack(
                0, entry.children, path + QLatin1Char('/'),
                [this, watch, report, total](bool finished, qint64 n) {
                    if (!watch)
                        return;
                    if (finished)
                        m_singleDone += uint64_t(std::max<qint64>(n, 0));
                    else
                        report(m_singleDone + uint64_t(std::max<qint64>(n, 0)), total);
                },
                [this, watch](bool done, QJsonObject) {
                    if (!watch)
                        return;
                    if (!done)
                        DiscardPack();
                    PushDownloadResult(done);
                });
        });
    });
}

void ZAVFtpDataExporter1::CompressDataFile(Reply reply)
{
    const ZAVLifeWatch watch = m_life.Watch();
    const QString pack = PackPath();
    if (m_packName.isEmpty() || !QFileInfo::exists(pack)) {
        // Nothing was fetched into a pack: there is nothing to compress.
        m_packName.clear();
        if (reply)
            reply(QJsonObject{{kError, QStringLiteral("failure")}, {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), -53}}}});
        return;
    }
    QDir().mkpath(m_savePath);
    ZAVExportPack::CompressPack(pack, m_savePath, [this, watch, pack, reply](bool ok, int code, QString) {
        if (!watch)
            return;
        if (!ok)
            QFile::remove(pack);
        m_packName.clear();
        if (reply)
            reply(QJsonObject{{kError, ok ? QStringLiteral("success") : QStringLiteral("failure")},
                              {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), ok ? 0 : code}}}});
    });
}

void ZAVFtpDataExporter1::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    const ZAVLifeWatch watch = m_life.Watch();
    EnterFilePage([this, watch, request, reply](bool entered) {
        if (!watch)
            return;
        if (!entered)
            return Fail(reply, 1);
        m_getter->CloseFtp([this, watch, request, reply] {
            if (!watch)
                return;
            m_getter->ConnectFtp([this, watch, request, reply](bool ok, QJsonObject error) {
                if (!watch)
                    return;
                if (!ok)
                    return Fail(reply, 1, error);
                const int saveType = request.value(QStringLiteral("save_type")).toInt();
                const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
                m_getter->ListPath(RemoteFolder(kind), m_listings[kind], [=](bool listed, QJsonObject listError) {
                    if (!watch)
                        return;
                    if (!listed)
                        return Fail(reply, 2, listError);
                    auto total = std::make_shared<uint64_t>(0);
                    const FileList listing = m_listings[kind];
                    WalkDataDirs(0, listing, total, RemoteFolder(kind), [=](bool walked, QJsonObject walkError) {
                        if (!watch)
                            return;
                        if (!walked)
                            return Fail(reply, 3, walkError);
                        m_exportTotal = *total;
                        m_savePath = SaveFolder(request);
                        m_packName = NewPackName();
                        m_exportDone = 0;
                        m_exportLast = -1;
                        const auto progress = [this, watch](bool finished, qint64 n) {
                            if (!watch)
                                return;
                            const uint64_t bytes = uint64_t(std::max<qint64>(n, 0));
                            if (finished) {
                                m_exportDone += bytes;
                                return;
                            }
                            const int p = Percent(m_exportDone + bytes, m_exportTotal);
                            if (p >= 0 && p != m_exportLast) {
                                m_exportLast = std::min(p, 99);
                                PushProgress(m_exportLast);
                            }
                        };
                        const auto done = [this, watch, reply, saveType](bool ok2, QJsonObject error2) {
                            if (!watch)
                                return;
                            if (!ok2) {
                                DiscardPack();
                                return Fail(reply, 4, error2);
                            }
                            emit PushData(QJsonObject{{kEvent, kProgressEvent},
                                                      {QStringLiteral("PROGRESS"), 100},
                                                      {kError, QStringLiteral("SUCCESS")}});
                            if (saveType != 0) {
                                // The files are already in the save folder: there is no pack.
                                m_packName.clear();
                                if (reply)
                                    reply(QJsonObject{{kError, QStringLiteral("success")},
                                                      {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("error_code"), 0}}}});
                                return;
                            }
                            CompressDataFile(reply);
                        };
                        if (saveType != 0)
                            QDir().mkpath(m_savePath);
                        SaveDir(0, listing, RemoteFolder(kind), progress, done, saveType);
                        emit PushData(QJsonObject{{kEvent, QStringLiteral("push_download_file_tips")},
                                                  {QStringLiteral("VALUE"), QJsonObject{{QStringLiteral("type"), 1}}}});
                    });
                });
            });
        });
    });
}

void ZAVFtpDataExporter1::SaveDir(size_t position, FileList listing, const QString &folderPath, Progress progress,
                                  Done done, int saveType)
{
    if (saveType == 0)
        SaveDirToLocalPack(position, std::move(listing), folderPath, std::move(progress), std::move(done));
    else
        SaveDirToLocalDir(position, std::move(listing), folderPath, std::move(progress), std::move(done));
}

void ZAVFtpDataExporter1::SaveDirToLocalPack(size_t position, FileList listing, const QString &folderPath,
                                             Progress progress, Done done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    for (; listing && position < listing->size(); ++position) {
        const tagFTP_FILE_INFO entry = (*listing)[position];
        const QString path = folderPath + entry.name;
        const auto next = [this, watch, position, listing, folderPath, progress, done] {
            if (watch)
                SaveDirToLocalPack(position + 1, listing, folderPath, progress, done);
        };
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
        if (entry.type == tagFTP_FILE_INFO::File) {
            // Files the device is still writing are left out, but count as done.
            if (path.endsWith(QLatin1String(".tmp"))) {
                progress(true, entry.size);
                continue;
            }
            SaveFileToLocalPack(path, handler);
        } else if (entry.type == tagFTP_FILE_INFO::SymLink) {
            QString target = entry.link_name.startsWith(QLatin1Char('/')) ? entry.link_name : folderPath + entry.link_name;
            target = QDir::cleanPath(target);
            SaveLinkToLocalPack(path, target, handler);
        } else {
            SaveDirToLocalPack(0, entry.children, path + QLatin1Char('/'), progress,
                               [watch, done, next](bool ok, QJsonObject error) {
                                   if (!watch)
                                       return;
                                   if (ok)
                                       next();
                                   else
                                       done(false, error);
                               });
        }
        return;
    }
    done(true, QJsonObject());
}

void ZAVFtpDataExporter1::SaveDirToLocalDir(size_t position, FileList listing, const QString &folderPath,
                                            Progress progress, Done done)
{
    const ZAVLifeWatch watch = m_life.Watch();
    for (; listing && position < listing->size(); ++position) {
        const tagFTP_FILE_INFO entry = (*listing)[position];
        const QString path = folderPath + entry.name;
        const auto next = [this, watch, position, listing, folderPath, progress, done] {
            if (watch)
                SaveDirToLocalDir(position + 1, listing, folderPath, progress, done);
        };
        if (entry.type != tagFTP_FILE_INFO::Folder) {
            if (path.endsWith(QLatin1String(".tmp"))) {
                progress(true, entry.size);
                continue;
            }
            SaveFileToLocalDir(path, [watch, progress, done, next](bool finished, qint64 n, QJsonObject error) {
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
            });
        } else {
            SaveDirToLocalDir(0, entry.children, path + QLatin1Char('/'), progress,
                              [watch, done, next](bool ok, QJsonObject error) {
                                  if (!watch)
                                      return;
                                  if (ok)
                                      next();
                                  else
                                      done(false, error);
                              });
        }
        return;
    }
    done(true, QJsonObject());
}

void ZAVFtpDataExporter1::SaveFileToLocalPack(const QString &path, FileDone handler)
{
    SaveLinkToLocalPack(path, path, [path, handler](bool finished, qint64 n, QJsonObject error) {
        if (!finished && n < 0)
            ZAV_LOG(Info) << "DownloadFile " << path << " failed";
        handler(finished, n, error);
    });
}

void ZAVFtpDataExporter1::SaveLinkToLocalPack(const QString &recordName, const QString &fetchPath, FileDone handler)
{
    const ZAVLifeWatch watch = m_life.Watch();
    m_getter->SendRawCommand(QStringLiteral("PWD"), [this, watch, recordName, fetchPath, handler](bool, QJsonObject) {
        if (!watch)
            return;
        ZAVExportPack::AppendRemoteFile(m_getter, fetchPath, recordName, PackPath(), m_packMark,
                                        [handler](bool ok, qint64 length, QJsonObject error) {
                                            handler(ok, ok ? length : -1, error);
                                        });
    });
}

void ZAVFtpDataExporter1::SaveFileToLocalDir(const QString &path, FileDone handler)
{
    const ZAVLifeWatch watch = m_life.Watch();
    m_getter->SendRawCommand(QStringLiteral("PWD"), [this, watch, path, handler](bool, QJsonObject) {
        if (!watch)
            return;
        // The device's names become local names only when every part is a plain name that keeps
        // the file below the save folder.
        QString relative = path;
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        QString base = m_savePath;
        base.chop(1);
        const QString local = IsSafeRelativePath(relative) ? SafeJoinPath(base, relative) : QString();
        if (local.isEmpty()) {
            ZAV_LOG(Warning) << "refused a device file name as a local path: " << path;
            handler(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 5}, {QStringLiteral("ERROR_SUB_CODE"), 2}});
            return;
        }
        QDir().mkpath(QFileInfo(local).absolutePath());
        m_getter->DownloadFileToLocal(path, local, [local, handler](bool finished, qint64 n, QJsonObject error) {
            if (finished)
                handler(true, QFileInfo(local).size(), error);
            else
                handler(false, n, error);
        });
    });
}

void ZAVFtpDataExporter1::FilterLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("filter_log_list"));
}

void ZAVFtpDataExporter1::Format(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("format"));
}

void ZAVFtpDataExporter1::ExportSpecifiedLogList(const QJsonObject &, Reply reply)
{
    if (reply)
        reply(Unsupported("export_specified_log_list"));
}

void ZAVFtpDataExporter1::GetLogList(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "GetLogList this class don't support this function";
    Fail(reply, 1);
}

void ZAVFtpDataExporter1::ExportLogList(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "ExportLogList this class don't support this function";
    Fail(reply, 1);
}

void ZAVFtpDataExporter1::ExportAllLog(const QJsonObject &, Reply reply)
{
    ZAV_LOG(Debug) << "ExportAllLog this class don't support this function";
    Fail(reply, 1);
}
