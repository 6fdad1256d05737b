#pragma once
#include "ZAVExport.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// Where the bytes of a big download go on disk. Plain files by default; tests install a writer
// that plays a disk slower than the network, to prove the download holds no more in memory
// than its own buffers whatever the disk does. Used from one worker thread at a time.
class ZAV_EXPORT ZAVDownloadWriter
{
public:
    virtual ~ZAVDownloadWriter();
    // append false: the file starts empty.
    virtual bool Open(const QString &path, bool append) = 0;
    virtual bool Write(const char *data, int64_t size) = 0;
    // false when not everything written reached the file.
    virtual bool Close() = 0;

    using Factory = std::function<std::unique_ptr<ZAVDownloadWriter>()>;
    static std::unique_ptr<ZAVDownloadWriter> Create();
    // Installs a factory for the whole process; null restores plain files.
    static void Install(Factory factory);
};

// Plain files through write(2).
class ZAV_EXPORT ZAVPlainFileWriter : public ZAVDownloadWriter
{
public:
    ~ZAVPlainFileWriter() override;
    bool Open(const QString &path, bool append) override;
    bool Write(const char *data, int64_t size) override;
    bool Close() override;

private:
    int m_fd = -1;
};
