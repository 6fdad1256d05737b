#include "ZAVFtpDataExporter3.h"

#include "ZAVDiskFileGetter.h"
#include "ZAVExportPack.h"

#include <QFile>
#include <QFileInfo>

ZAVFtpDataExporter3::ZAVFtpDataExporter3(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVFtpDataExporter1(std::move(attribute)), m_disk(std::make_shared<ZAVDiskFileGetter>())
{
}

ZAVFtpDataExporter3::~ZAVFtpDataExporter3()
{
    m_life3.Revoke();
    m_disk.reset();
}

uint64_t ZAVFtpDataExporter3::EntrySize(const tagFTP_FILE_INFO &entry)
{
    return LinkedMovieSize(entry);
}

void ZAVFtpDataExporter3::GetDataFileList(const QJsonObject &request, Reply reply)
{
    const int type = request.value(QStringLiteral("type")).toInt();
    const uint8_t first = type == 0 ? 101 : uint8_t(type);
    const uint8_t second = type == 0 ? 100 : 105;
    ListPairedKinds(
        first, second,
        [this](uint8_t kind, ZAVFtpFileGetter::ResultCb cb) { m_disk->ListDatFiles(RemoteFolder(kind), m_listings[kind], cb); },
        std::move(reply));
}

void ZAVFtpDataExporter3::DownloadDataFile(const QJsonObject &request, Reply reply)
{
    const uint8_t kind = uint8_t(request.value(QStringLiteral("type")).toInt());
    const tagFTP_FILE_INFO *found = FindFileInfo(kind, request.value(QStringLiteral("name")).toString());
    if (found && found->type == tagFTP_FILE_INFO::Folder) {
        ZAVFtpDataExporter1::DownloadDataFile(request, std::move(reply));
        return;
    }
    if (reply)
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    const ZAVLifeWatch watch = m_life3.Watch();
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
            const tagFTP_FILE_INFO *entry = FindFileInfo(kind, name);
            if (!entry) {
                DiscardPack();
                return PushDownloadResult(false);
            }
            const uint64_t total = uint64_t(std::max<int64_t>(entry->size, 0));
            m_singleDone = 0;
            m_singleLast = -1;
            const QString source = RemoteFolder(kind) + name;
            const QString temp = ZAVExportPack::TempFilePath();
            m_disk->CopyFileToLocal(source, temp, [this, watch, total, source, temp](bool finished, qint64 n, QJsonObject) {
                if (!watch)
                    return;
                if (!finished && n >= 0) {
                    const int p = Percent(uint64_t(n), total);
                    if (p >= 0 && p != m_singleLast) {
                        m_singleLast = p;
                        PushProgress(p);
                    }
                    return;
                }
                const QString recordName = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
                const bool appended =
                    finished && ZAVExportPack::AppendFile(PackPath(), m_packMark, recordName, temp);
                QFile::remove(temp);
                if (!appended)
                    DiscardPack();
                PushDownloadResult(appended);
            });
        });
    });
}
