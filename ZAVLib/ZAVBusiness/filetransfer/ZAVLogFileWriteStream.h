#pragma once
#include "ZAVBaseWriteStream.h"
#include "ZAVExport.h"

#include <QFile>
#include <QString>

#include <cstdint>

// A stream that gathers many files into one pack file, each a record of a fixed-size header
// and the file's bytes; the user of the stream builds the header and says where the pack lies.
class ZAV_EXPORT ZAVExpoterBaseWriteStream : public ZAVBaseWriteStream
{
public:
    static constexpr int kHeaderSize = 283;

    // The pack file every record goes to.
    virtual bool set_name(const QString &packPath) = 0;
    // Writes the kHeaderSize bytes at header over the current record's placeholder.
    virtual bool update_head(const uint8_t *header) = 0;
    // Forgets the current record and closes the pack.
    virtual void release() = 0;
};

// The export pack: every file a downloader writes becomes one record at the end of the pack, a
// zero placeholder header followed by the file's bytes. The header is filled in by update_head
// once the file is complete; a file that fails is cut off again by reset, so the pack holds
// whole records only.
//
// new_file names the record (the name the downloader would give the file); the pack itself is
// never emptied by it. Opening the name of the current record again continues that record.
class ZAV_EXPORT ZAVLogFileWriteStream : public ZAVExpoterBaseWriteStream
{
public:
    ~ZAVLogFileWriteStream() override;

    bool new_file(const QString &name) override;
    bool open() override;
    bool open(const QString &name);
    bool is_open() const override { return m_pack.isOpen(); }
    int64_t write(const char *data, int64_t length) override;
    void close() override;
    void debug_stream_info() override;
    // Cuts the pack back to where the current record began, the first record of the pack
    // included; with no record (after release) the pack is left alone.
    void reset() override;
    bool set_name(const QString &packPath) override;
    bool update_head(const uint8_t *header) override;
    void release() override;

    QString PackPath() const { return m_packPath; }
    QString RecordName() const { return m_recordName; }
    // Where the current record begins in the pack, -1 when there is none.
    int64_t RecordStart() const { return m_recordStart; }

protected:
    // Makes the pack's folder; false when it cannot be made.
    bool MakePackFolder() const;
    bool OpenRecord(const QString &name);

    QString m_packPath;
    QString m_recordName;
    QString m_pendingName;
    int64_t m_recordStart = -1;
    QFile m_pack;
};

// One plain log file, written as ZAVCommonFileWriteStream writes it; the pack operations do
// nothing.
class ZAV_EXPORT ZAVDirectLogFileWriteStream : public ZAVExpoterBaseWriteStream
{
public:
    bool new_file(const QString &path) override { return m_file.new_file(path); }
    bool open() override { return m_file.open(); }
    bool is_open() const override { return m_file.is_open(); }
    int64_t write(const char *data, int64_t length) override { return m_file.write(data, length); }
    void close() override { m_file.close(); }
    void reset() override { m_file.reset(); }
    bool set_name(const QString &) override { return true; }
    bool update_head(const uint8_t *) override { return true; }
    void release() override {}

private:
    ZAVCommonFileWriteStream m_file;
};

// A pack like ZAVLogFileWriteStream that also keeps a plain copy of the file being written; a
// reset cuts the record from the pack and leaves the copy.
class ZAV_EXPORT ZAVLogFileWriteStreamDump : public ZAVLogFileWriteStream
{
public:
    ~ZAVLogFileWriteStreamDump() override;

    // The pack must exist already; the copy at name starts empty.
    bool new_file(const QString &name) override;
    bool open() override;
    int64_t write(const char *data, int64_t length) override;
    void close() override;
    void debug_stream_info() override {}
    bool update_head(const uint8_t *header) override;
    void release() override;

private:
    QFile m_copy;
};
