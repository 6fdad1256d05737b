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

    // The user's runtime folder for this process and the programs it starts, chosen before the
    // first Qt object looks for one. With XDG_RUNTIME_DIR set it does nothing. Without it, Qt
    // would pick "<temporary folder>/runtime-<user>" itself and warn about it at every use;
    // this makes the same choice once, quietly: the folder is created owner-only, an existing one
    // must be a real folder (no link) of this user and is narrowed to owner-only, and
    // XDG_RUNTIME_DIR then names it. Returns why no folder could be had (the variable then stays
    // unset), else an empty text.
    static QString PrepareRuntimeFolder();
};
