#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>

// Folders and files of the service that hold what only its user may read (logs, crash reports,
// downloads, the instance lock): the folders are made owner-only (0700) as they are created,
// never opened up for a moment, and the files owner-only (0600).
class ZAV_EXPORT ZAVPrivateFolder
{
public:
    // Creates the folder and every missing level above it, each owner-only. Levels that already
    // exist are left as they are, except the folder itself: it is the service's own, so group
    // and others lose their access to it. True when the folder exists afterwards.
    static bool Make(const QString &path);
    // Takes group and others' access from a file; true when the file is owner-only afterwards.
    static bool RestrictFile(const QString &path);
    // Replaces the file's content with bytes; the file is owner-only from its creation on (an
    // existing one is made so before anything is written). True when every byte was written.
    static bool WriteFile(const QString &path, const QByteArray &bytes);
};
