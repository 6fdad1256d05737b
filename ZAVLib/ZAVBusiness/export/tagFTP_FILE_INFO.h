#pragma once
#include "ZAVExport.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>

// One entry of an FTP listing or of a walked folder tree. Copies share their children.
struct ZAV_EXPORT tagFTP_FILE_INFO
{
    enum Type : uint8_t { Folder = 0, File = 1, SymLink = 2 };

    QString link_name;      // target of a symbolic link, empty otherwise
    QString name;           // entry name as listed; the full remote path for the root of a walk
    uint32_t modify_time = 0; // seconds since 1970-01-01 UTC
    int64_t size = 0;       // bytes for files, 0 otherwise
    uint8_t type = Folder;
    std::shared_ptr<std::deque<tagFTP_FILE_INFO>> children;
};

// One line of a Unix "ls -l" listing as FTP servers send it. The name keeps a trailing "/" when
// the server adds one; the link target is the text after " -> ".
struct ZAV_EXPORT tagFTP_LIST_ENTRY
{
    QString name;
    QString link_target;
    int64_t size = 0;
    QDateTime modified; // UTC
    bool is_dir = false;
    bool is_file = false;
    bool is_symlink = false;
};

// Parses one listing line. The time has minute resolution; a date given without a year is taken
// in the year that puts it no later than a day after now (servers list a year only for older
// entries). False for a line that is not a well-formed entry (totals, junk, bad numbers).
ZAV_EXPORT bool ParseFtpListLine(const QString &line, const QDateTime &nowUtc, tagFTP_LIST_ENTRY &entry);
