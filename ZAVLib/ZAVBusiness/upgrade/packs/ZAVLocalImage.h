#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVRegularFile.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

// A firmware image that the front end names on the local disk ("upgrade_path"). Only a regular
// file of at most "upgrade_module_file_max_bytes" is taken, and it is read on a worker thread:
// a FIFO, a device or a file on a stalled mount never holds the main thread (nor the service's
// stop signals), and no image larger than a module can take is held in memory.
class ZAV_EXPORT ZAVLocalImage
{
public:
    static constexpr int64_t kDefaultMaxBytes = 256 * 1024 * 1024;
    using Status = ZAVRegularFile::Status;
    using Done = std::function<void(Status status, const QByteArray &bytes)>;

    // The bound, as the setting says now.
    static int64_t MaxBytes();
    // What the path names now, without opening it: a request that cannot succeed is refused at once.
    static Status Check(const QString &path);
    // Reads the file off this thread; done runs once, on the application's main thread, and
    // only while watch is alive. The file is judged again when it is opened.
    static void Read(const QString &path, ZAVLifeWatch watch, Done done);
    // Reads of the process not yet handed back (or dropped): whoever moves a clock by hand waits
    // for them, since reading takes none of its time.
    static int ReadsUnderWay();
};
