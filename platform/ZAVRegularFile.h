#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Files that a user or a peer names by path are read only when they are regular files of a
// bounded size: opening a FIFO waits for a writer, and a device such as /dev/zero never ends.
// The checks are made again on the file opened, and opening never waits (O_NONBLOCK), so a FIFO
// or a device put in the file's place after an earlier look is refused as well.
class ZAV_EXPORT ZAVRegularFile
{
public:
    enum class Status { Ok, Missing, NotRegular, TooLarge, Unreadable };

    // What the path names now, without opening it (links are followed); cheap enough for any
    // thread.
    static Status Check(const QString &path, int64_t maxBytes);
    // Opens the path for reading: a descriptor (closed on exec, blocking from here on) of a
    // regular file of at most maxBytes, or -1 and the reason. size gets the file's size.
    static int Open(const QString &path, int64_t maxBytes, Status &status, int64_t *size = nullptr);
    // The whole file, through Open; a file that grows past maxBytes while it is read is TooLarge.
    // Reading may take long: call it off the main thread.
    static Status Read(const QString &path, int64_t maxBytes, QByteArray &bytes);
    // A short English text of a status, for log lines.
    static const char *Text(Status status);
};
