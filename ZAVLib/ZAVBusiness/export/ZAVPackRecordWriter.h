#pragma once
#include "Md5Context.h"
#include "ZAVExport.h"

#include <QFile>
#include <QString>

#include <cstdint>

// One record of an export pack (ZAVExportPack) written as its bytes come: the header goes first
// with the length the record will have and a digest left blank, the data is appended in pieces
// and digested on the way, and the digest is written into the header once the data is whole. A
// record that does not end whole is cut off again, so the pack stays a sequence of whole records
// (and a pack the writer created is removed).
//
// Main thread only; one record at a time per pack.
class ZAV_EXPORT ZAVPackRecordWriter
{
public:
    ZAVPackRecordWriter(const QString &packPath, uint8_t mark, const QString &name);
    ~ZAVPackRecordWriter();
    ZAVPackRecordWriter(const ZAVPackRecordWriter &) = delete;
    ZAVPackRecordWriter &operator=(const ZAVPackRecordWriter &) = delete;

    // Appends the header of a record of length bytes (creating the pack). False, with why set,
    // when the name does not fit the record or the pack cannot be written.
    bool Begin(uint32_t length, QString &why);
    // The record's next bytes; false once a write fails or more than length would be written.
    bool Write(const char *data, qint64 length);
    // The digest into the header, once every byte has been written; false otherwise (the record
    // is then cut off).
    bool Finish();
    // Cuts the record off (nothing when it was finished).
    void Discard();

    qint64 Written() const { return m_written; }

private:
    QString m_packPath;
    uint8_t m_mark;
    QString m_name;
    QFile m_pack;
    Md5Context m_md5;
    qint64 m_start = -1; // where the record's header starts; -1 before Begin and once it ended
    bool m_created = false;
    uint32_t m_length = 0;
    qint64 m_written = 0;
};
