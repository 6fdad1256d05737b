#pragma once
#include "ZAVExport.h"
#include "ZAVWebTls.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// One HTTP(S) GET of a big body on libcurl, into a file or into memory, off the caller's thread.
//
// Three threads share the work, so that it spreads over three cores: the network thread receives
// (and deciphers) and only copies each chunk into a small pool of blocks; the digest thread runs
// MD5 over each block and hands it on; the writer thread puts each hashed block into the file (or
// the memory body). So the file never holds a byte its digest lacks (a cancel stops the writer
// after its block in hand, and the state kept for a resume is the digest after the last block
// written), and the network thread does less per byte than curl itself does. A slow disk or a
// slow digest fills the pool, which holds the network thread, which then stops reading the
// socket: the server is held back by TCP and the memory held stays at the pool's size whatever
// the disk's speed.
//
// The answer's status is judged before a byte reaches the file: 206 continues the bytes on
// disk only when its range starts at the offset asked and its total is the expected size;
// 200 replaces the file from byte 0; anything else keeps its body out (a redirect's or an
// error's).
//
// The two callbacks run on the download's own threads; the owner moves them to its thread.
class ZAV_EXPORT ZAVCurlDownload
{
public:
    static constexpr int64_t kBlockBytes = 1 << 20;
    static constexpr int kBlocks = 8;

    struct Request
    {
        QByteArray url;
        QList<QByteArray> headers; // "Name: value" lines
        QByteArray userAgent;
        ZAVWebTls tls;
        bool sendRange = false;     // asks "Range: bytes=<offset>-"
        int64_t offset = 0;         // bytes of the file already there
        int64_t expectedTotal = -1; // the whole file's size; -1: not known
        QString path;               // the file; empty: into memory
        int64_t memoryCap = 0;      // into memory: the most bytes taken
        // Into a file: the most bytes the file may hold (offset included); -1: no bound. The
        // transfer stops as soon as an answer would pass it, or announces more.
        int64_t fileCap = -1;
        // Beside the file: the digest state of its bytes, kept when a download stops short and
        // taken up by the next one when it still belongs to the file (size and time).
        QString statePath;
        bool digest = true;
    };

    enum class Outcome {
        Done,          // the body is complete in the file or in memory
        HttpError,     // status 400 and above
        Redirect,      // 301 or 302; location holds the target
        RangeMismatch, // the answer does not continue the file
        NetworkError,  // transport or TLS failure; networkError holds the code
        LocalError,    // the file could not be written
        TooLarge,      // more than memoryCap bytes, or a file of more than fileCap
        Cancelled
    };

    struct Result
    {
        Outcome outcome = Outcome::NetworkError;
        int status = 0;         // HTTP status, 0 when none came
        int networkError = 0;   // in the numbering of QNetworkReply::NetworkError
        QByteArray location;    // Location header of the last answer
        int64_t fileSize = 0;   // bytes in the file (offset included) or in memory
        QByteArray md5;         // raw digest of the file's (or the body's) bytes
        QByteArray body;        // into memory: the body
        QByteArray contentRange;
        bool digestFromState = false; // the bytes on disk were not read back for the digest
    };

    // done: bytes of the file so far (offset included); total: the whole size, -1 unknown.
    using ProgressFn = std::function<void(int64_t done, int64_t total)>;
    using DoneFn = std::function<void(Result result)>;

    ZAVCurlDownload(Request request, ProgressFn progress, DoneFn done);
    // Cancels and waits for the threads: nothing runs and no callback comes afterwards.
    ~ZAVCurlDownload();
    ZAVCurlDownload(const ZAVCurlDownload &) = delete;
    ZAVCurlDownload &operator=(const ZAVCurlDownload &) = delete;

    void Start();
    void Cancel();
    // Bytes of the answer's body taken so far (into the file or memory); callable from any thread.
    int64_t Received() const;

    // The Qt error number of an HTTP status of 400 and above, as Qt's own client gives it.
    static int ErrorOfStatus(int status);
    // libcurl's process-wide set-up, made once and kept.
    static void GlobalInit();
    // Adds the PEM certificates to an OpenSSL context's trust store, beside the system's: the
    // body of a CURLOPT_SSL_CTX_FUNCTION.
    static void AddCaCertificates(void *sslContext, const QByteArray &pem);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
