/*
 * Keeps a text list of the files an export fetches and finally moves it into the pack. The order
 * is initExportFileInfo, then saveExportFileInfo per file, then deleteExportFileInfo, which closes
 * the list itself. The open QFile in m_holder is the state they share.
 */
#include "ZAVExportFileInfo.h"
#include "ZAVClock.h"
#include "ZAVExportPack.h"
#include "ZAVLogger.h"

#include <QDateTime>
#include <QDir>
#include <QTextStream>

QString ZAVExportFileInfo::Path()
{
    return ZAVExportPack::DataLocation() + QLatin1Char('/') + FileName();
}

QString ZAVExportFileInfo::Line(const tagFTP_FILE_INFO &entry, const QString &path)
{
    const QDateTime when = QDateTime::fromSecsSinceEpoch(entry.modify_time).toLocalTime();
    return QStringLiteral("%1\t\t%2").arg(path, when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ddd")));
}

void ZAVExportFileInfo::initExportFileInfo()
{
    if (!m_holder)
        m_holder = std::make_shared<QFile>(Path());
    // An open QFile cannot be opened again, so a list left from an earlier export is closed before
    // it is truncated.
    if (m_holder->isOpen())
        m_holder->close();
    if (!m_holder->open(QIODevice::ReadWrite | QIODevice::Truncate))
        ZAV_LOG(Error) << "open export  file failed";
}

void ZAVExportFileInfo::saveExportFileInfo(const tagFTP_FILE_INFO &entry, const QString &path)
{
    const QString line = Line(entry, path);
    // The line is logged before the open check, so the log has it even when the file does not.
    ZAV_LOG(Debug) << line.toStdString();
    if (!m_holder || !m_holder->isOpen())
        return;
    QTextStream stream(m_holder.get());
    // Qt::endl also flushes, so no line waits in the buffer of this short-lived stream.
    stream << line << Qt::endl;
}

void ZAVExportFileInfo::Close()
{
    if (m_holder && m_holder->isOpen())
        m_holder->close();
}

void ZAVExportFileInfo::deleteExportFileInfo(const QString &path, QString &packName, uint8_t packMark,
                                             std::function<void(bool, qint64, QJsonObject)> cb)
{
    // The list is read back through a second QFile, so the writing handle is closed first.
    Close();
    // If the file cannot be opened, data stays empty and a record of length 0 is still appended.
    QByteArray data;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        data = file.readAll();
        file.close();
        if (!QFile::remove(path))
            ZAV_LOG(Error) << "delete export  file failed";
    }
    // packName is a reference: the generated name goes back to the caller, so later steps can find
    // the same pack.
    if (packName.isEmpty())
        packName = ZAVExportPack::PackName(ZAVClock::Current()->WallNow().toLocalTime());
    const bool ok = ZAVExportPack::AppendRecord(ZAVExportPack::PackPath(packName), packMark, FileName(), data);
    if (!cb)
        return;
    if (ok)
        cb(true, data.size(), QJsonObject());
    else
        cb(false, -1, QJsonObject{{QStringLiteral("ERROR_TYPE_CODE"), 4}, {QStringLiteral("ERROR_SUB_CODE"), 1}});
}
