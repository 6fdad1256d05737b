#pragma once
#include "ZAVExport.h"
#include "tagFTP_FILE_INFO.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// One FTP server entry named by a device's info files: the address, the port and the login. The
// password is only ever used to log in: nothing here prints it, and no log line, export log or
// pack entry is made from a key as a whole, only from its address.
struct ZAV_EXPORT FtpKey
{
    QString address;
    int port = 21;
    QString user;
    QString password;

    bool operator<(const FtpKey &other) const;
    bool operator==(const FtpKey &other) const;
};

// One configured log path on one server: the FTP entry (its name is the remote path; a path
// ending in "/" names a folder) with what the information step learned about it.
struct ZAV_EXPORT FtpFileInfoEx : tagFTP_FILE_INFO
{
    bool listed = false;
    QString status = QStringLiteral("didn't start list it");

    static std::shared_ptr<FtpFileInfoEx> ForPath(const QString &path);
    const QString &Path() const { return name; }
};

using FtpPathTable = std::map<FtpKey, std::vector<std::shared_ptr<FtpFileInfoEx>>>;

// One sortie as an info file describes it, or the common logs (texts empty, size computed).
struct ZAV_EXPORT SortieLogInfo
{
    QString time;
    QString fly_times;
    QString motor_start_time;
    int64_t log_size = 0;
    FtpPathTable servers;
};

// One entry of the log list handed to the front end.
struct ZAV_EXPORT DeviceLogInfo
{
    int index = 0;
    uint8_t fly_times = 0;
    uint16_t motor_start_time = 0;
    QString date;
    int64_t size = 0;
};

// "current/maximum" as the device writes its "latest" file: two unsigned decimal numbers of at
// most 32 bits read as strtoul does, with anything up to the first "/" skipped between them.
// False, with the reason in error, when a number is missing or too large, or no "/" follows
// the first number.
ZAV_EXPORT bool ParseLatestFile(const QByteArray &text, unsigned &current, unsigned &maximum, QString *error = nullptr);

// The device's scrambling of its index files, undone in place: each byte is XORed with the key
// byte at a position that runs through the key and then uses the first key byte once more before
// it starts over (a period of key length + 1). An empty key leaves the bytes as they are.
ZAV_EXPORT void DescrambleBytes(QByteArray &bytes, const QByteArray &key);

// A server address a device may name: an IPv4 literal that is neither the unspecified address
// (which Linux routes to this machine) nor the broadcast address. Host names, IPv6 and anything
// that could read as a program option are refused.
ZAV_EXPORT bool IsUsableLogHost(const QString &address);

// The bytes of the files below an entry: a file or link counts its size, a folder the sum over
// its children (none: 0). Sizes are what a server lists: the sum stops at the largest 64-bit
// size instead of wrapping round.
ZAV_EXPORT int64_t EntryTreeSize(const tagFTP_FILE_INFO &entry);

// Two sizes from a device or a server added up: a negative one counts 0, and the sum stops at the
// largest 64-bit size.
ZAV_EXPORT int64_t AddSizes(int64_t a, int64_t b);
