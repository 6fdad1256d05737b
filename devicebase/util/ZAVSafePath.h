#pragma once
#include "ZAVExport.h"

#include <QString>

// Names and paths that come from outside (a device's FTP listing, an archive entry, a package's
// configuration, a member list) are checked here before they touch the file system, so that none
// of them leaves the folder it is meant for.

// One plain path component: not empty, not "." or "..", and free of "/", "\\", ":" and NUL.
ZAV_EXPORT bool IsSafePathComponent(const QString &name);

// A relative path of plain components separated by "/" (one leading or trailing "/" and repeated
// "/" are tolerated; no component may be "." or ".." or hold "\\", ":" or NUL).
ZAV_EXPORT bool IsSafeRelativePath(const QString &path);

// True when the path holds a NUL character. The system would take only what stands before it, so
// such a path (from a setting, say) names no file: it is refused, in the caller's own words,
// before it reaches the file system.
ZAV_EXPORT bool HoldsNul(const QString &path);
// The path as a message shows it, each NUL written as "\0" (a terminal line would end there).
ZAV_EXPORT QString ShownPath(const QString &path);

// base + "/" + relative when the relative path is safe and the result, with every link that
// already exists on the way resolved, still lies inside the canonical base folder (which must
// exist). Empty otherwise; the caller refuses the name and logs it.
ZAV_EXPORT QString SafeJoinPath(const QString &base, const QString &relative);

// Paths the front end names. The front end is the user's own (the service admits no other), but
// what it sends still picks what the service opens: a name is made canonical (links resolved,
// "\\" read as "/" as the front end writes it) and must name what it is meant to be.

// A file to read: its canonical path when it is an absolute path to an existing regular file;
// empty for a missing one and for anything else (a folder, a FIFO, a device).
ZAV_EXPORT QString FrontEndInputFile(const QString &path);
// A folder to write into (an export's, as the folder to hand on): made (with its parents) when
// it is missing; its canonical path when it is an absolute path that is, or now is, a folder.
// Empty, with why set, when the path is empty or relative, holds a NUL, names anything but a
// folder (a file, a FIFO, a device, a dangling link) or cannot be made.
ZAV_EXPORT QString FrontEndOutputFolder(const QString &path, QString *why = nullptr);
