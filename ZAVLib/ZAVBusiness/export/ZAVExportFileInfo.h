#pragma once
#include "ZAVExport.h"
#include "tagFTP_FILE_INFO.h"

#include <QFile>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The table of contents of a one-click export: "export_file_info.txt" in the data folder gets one
// line per file the export starts to fetch (remote path, two tabs, modification time as local
// "yyyy-MM-dd hh:mm:ss ddd"), and at the end of the download list it is appended to the pack as
// its last record, under the name "export_file_info.txt", and deleted.
class ZAV_EXPORT ZAVExportFileInfo
{
public:
    static QString FileName() { return QStringLiteral("export_file_info.txt"); }
    static QString Path();
    // The line written for one file (without the line end).
    static QString Line(const tagFTP_FILE_INFO &entry, const QString &path);

    // Empties the file (creating it and the data folder when missing) and keeps it open; a failure
    // is logged and the export goes on.
    void initExportFileInfo();
    // One line for a file the export starts to fetch; lost when the file is not open.
    void saveExportFileInfo(const tagFTP_FILE_INFO &entry, const QString &path);
    void Close();
    // Reads the file at path, deletes it, and appends it to the pack packLocation + packName
    // (named by the current time first when packName is empty) with the pack mark. Answers once,
    // before it returns: (true, data length, {}) or, when the record could not be written,
    // (false, -1, {"ERROR_TYPE_CODE": 4, "ERROR_SUB_CODE": 1}).
    void deleteExportFileInfo(const QString &path, QString &packName, uint8_t packMark,
                              std::function<void(bool, qint64, QJsonObject)> cb);

private:
    std::shared_ptr<QFile> m_holder;
};
