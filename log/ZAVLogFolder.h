#pragma once
#include "ZAVExport.h"

#include <QDateTime>
#include <QFileInfo>
#include <QString>

// Where the log files of the runs live and which of them may be removed.
class ZAV_EXPORT ZAVLogFolder
{
public:
    // The application data folder followed by "/log"; empty when that folder is not an absolute
    // path (an unset environment must never turn the clean-up loose on "/log" or the cwd).
    static QString Path();
    // Names the logger gives its files: "yyyy_MM_dd@HH_mm_ss.log", with "_<n>" before ".log"
    // when a run of the same second already has the plain name.
    static bool IsLogFileName(const QString &name);
    // Removes the log files of the folder whose creation lies more than 30 midnights before
    // now (ZAVClock wall time). Only regular files with a log file name; never symlinks or
    // folders; nothing at all for an empty or relative folder. Returns the number removed.
    static int RemoveOldLogFiles(const QString &folder);
    // Creation time, or the modification time where the file system keeps no birth time.
    static QDateTime CreationTime(const QFileInfo &info);
    // Creates a new, empty log file named after now (never an existing one), readable and
    // writable by its owner only, and returns its name, or an empty text when none could be
    // created.
    static QString CreateLogFile(const QString &folder, const QDateTime &now);
    // Narrows a log file to its owner (read and write): a log tells what the user's devices did.
    static bool MakeOwnerOnly(const QString &path);

    static constexpr int kKeepDays = 30;
};
