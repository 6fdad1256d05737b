#pragma once
#include <QList>
#include <QString>

#include <cstdint>

// One entry of a device's log-export configuration: a log file or a folder of them on one device
// endpoint (host_type, host_index). A folder listing fills type, path, time and size and keeps
// the rest.
struct ZAVCommonLogModule
{
    static constexpr int kFile = 1;
    static constexpr int kFolder = 2;

    int type = 0;
    QString path;
    QString module;
    QString addr;
    int host_type = 0;
    int host_index = 0;
    int64_t size = 0;
    int boot_index = 0;
    int mtime = 0;
    int tag = 0;
    QString mtime_s;
    double compress_rate = 0;
    int compress_enable = 0;
};

// One boot of the device: the log files written between one start and the next, and what the
// front end shows about it.
struct ZAVCommonLogInfo
{
    QList<ZAVCommonLogModule> files;
    int boot_index = 0;
    QString mtime_s;
    QString ctime_s;
    QString sn;
    QString type;
    int drone_type = 0;
    int64_t total_size = 0;
    QString description;
    bool abnormal_reboot = false;
    bool tagged = false;
    int manual_tag = 0;
};

// The boots of one configuration, in its order.
class ZAVCommonLogInfoList : public QList<ZAVCommonLogInfo>
{
};
