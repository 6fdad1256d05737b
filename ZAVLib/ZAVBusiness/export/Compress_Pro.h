#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Runs the two long file jobs on a worker thread, one job at a time: compressing one file into a
// zlib stream (an export pack into the file the user keeps), and extracting a zip archive into a
// folder. Progress and the one final result reach the callback on the thread that created the
// instance (the main thread), in order: (false, n) while the job runs, then (true, 0) or
// (false, negative code).
//
// Codes: 0 done; -1 a read or write failed while compressing; -51 an empty path; -52 no
// destination folder, or the source is not a zip archive; -53 the source cannot be read or the
// destination cannot be made; -54 an entry could not be read or written, two entries name one
// file, or the archive is larger than an archive of firmware can be (entries, bytes); -57
// entries would have left the folder (RefusedEntries names them), and nothing of the archive was
// placed; -58 the job was taken back (Cancel); other negatives are zlib's or the zip reader's
// errors.
//
// Nothing the user had is lost: the compressed file is written beside its destination and only
// renamed into place once complete, never over a file: when a file holds the destination's name
// (the pack of another export named in the same second, a file of the user's), it goes under the
// same name with "_1", "_2", ... before its extension (Destination tells which). The source is
// deleted only after a successful compression. An archive is unpacked
// into a temporary folder beside the destination and its files are moved in only once every entry
// has been unpacked whole, each entry to a name of its own, and none was refused: an archive
// refused in any way leaves the destination as it was.
class ZAV_EXPORT Compress_Pro : public QThread
{
    Q_OBJECT
public:
    using Callback = std::function<void(bool, int)>;

    static constexpr int kChunk = 16384;
    static constexpr int kMaxEntries = 10000;
    static constexpr quint64 kMaxExtractedBytes = quint64(4) * 1024 * 1024 * 1024;
    static constexpr int kEntriesRefused = -57;
    static constexpr int kCancelled = -58;

    static Compress_Pro *GetInstance();

    // False (and nothing changes) while a job runs.
    bool StartCompress(const QString &source, const QString &destination, Callback callback);
    // extract true: unpack the zip archive source into the folder destination; false: compress.
    bool StartExtract(const QString &source, const QString &destination, bool extract, Callback callback);
    // A compression its caller may take back: the job's number, or 0 (and nothing changes) while
    // a job runs.
    uint64_t StartCancellableCompress(const QString &source, const QString &destination, Callback callback);
    // Takes a job back: its callback hears nothing more, and the worker stops at its next block,
    // its partial output gone and its source left. The number of a job that has ended, or of
    // another job, changes nothing.
    void Cancel(uint64_t job);
    bool IsBusy() const { return m_busy; }
    // The names of the entries the last extraction refused (with kEntriesRefused); read it in the
    // final callback, on the thread that created the instance.
    QStringList RefusedEntries() const { return m_refused; }
    // The file the last compression made (its destination, or the numbered name it took); read it
    // in the final callback, on the thread that created the instance.
    QString Destination() const { return m_made; }

signals:
    void CompressResult(bool ok, int code);

public slots:
    void OnCompressResult(bool ok, int code);

protected:
    void run() override;

private:
    Compress_Pro();
    void Report(int n);
    int CompressFile(const QByteArray &source, const QByteArray &destination, QString &made);
    int ExtractArchive(const QString &source, const QString &folder, QStringList &refused);

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_cancel{false};
    uint64_t m_job = 0; // the running (or last) job's number; the creating thread's
    Callback m_callback;
    bool m_extract = false;
    QString m_source;
    QString m_destination;
    QStringList m_refused; // the creating thread's
    QString m_made;        // the creating thread's
};

// Path forms for the C runtime. On Linux a Qt path's narrow form is its UTF-8 bytes, so the
// converters are identities kept for their callers; a null input gives a null result.
ZAV_EXPORT QByteArray WideToAnsi(const QString &path);
ZAV_EXPORT QByteArray WideToUtf8(const QString &path);
ZAV_EXPORT QByteArray AnsiToUtf8(const QByteArray &path);
ZAV_EXPORT QByteArray Utf8ToAnsi(const QByteArray &path);
// The narrow form of a folder that exists; null when it does not.
ZAV_EXPORT QByteArray ResolveFolderPath(const QString &path);
// The narrow form of a file to be made in a folder that exists (split at the last "/" or "\\");
// null when the folder does not exist.
ZAV_EXPORT QByteArray GetOpenableFilePath(const QString &path);
