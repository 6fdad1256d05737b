#pragma once
#include "ZAVExport.h"

#include <QFile>
#include <QString>

#include <cstdint>

// Where a download puts its bytes: a file is made, opened, written in order and closed.
class ZAV_EXPORT ZAVBaseWriteStream
{
public:
    virtual ~ZAVBaseWriteStream() = default;
    // Creates (or empties) the file at path; false when it cannot be made.
    virtual bool new_file(const QString &path) = 0;
    // Opens the file of the last new_file for appending.
    virtual bool open() = 0;
    virtual bool is_open() const = 0;
    // Bytes written, negative on failure.
    virtual int64_t write(const char *data, int64_t length) = 0;
    virtual void close() = 0;
    // Logs what the stream is writing now.
    virtual void debug_stream_info() {}
    // Drops what was written of the current file, where the stream can: a download that ends
    // without success calls it, so that nothing is left looking like the device's file.
    virtual void reset() {}
};

// A plain file on disk.
class ZAV_EXPORT ZAVCommonFileWriteStream : public ZAVBaseWriteStream
{
public:
    bool new_file(const QString &path) override;
    bool open() override;
    bool is_open() const override { return m_file.isOpen(); }
    int64_t write(const char *data, int64_t length) override;
    void close() override;
    // Removes the file new_file made: a file that did not come whole is no file at all.
    void reset() override;

private:
    QFile m_file;
    bool m_made = false;
};
