#include "ZAVCurlDownload.h"

#include "ZAVDownloadWriter.h"
#include "ZAVPrivateFolder.h"

#include <QFile>
#include <QNetworkReply>
#include <QRegularExpression>

#include <curl/curl.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSeedReadBytes = 40960;
constexpr long kCurlBufferBytes = 512 * 1024;


// The numbering callers already know from Qt's client.
int ErrorOfCurl(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY: return QNetworkReply::ProxyNotFoundError;
    case CURLE_COULDNT_CONNECT: return QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT: return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_ABORTED_BY_CALLBACK: return QNetworkReply::OperationCanceledError;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return QNetworkReply::ProtocolUnknownError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
    default: return QNetworkReply::UnknownNetworkError;
    }
}

// One thread's MD5, through libcrypto's assembly, on the plain context so that the state of a
// cut download can be kept beside its file and taken up again without reading the file.
class Md5
{
public:
    Md5() { MD5_Init(&m_ctx); }
    void Add(const char *data, int64_t size) { MD5_Update(&m_ctx, data, size_t(size)); }
    QByteArray Final() const
    {
        MD5_CTX copy = m_ctx;
        unsigned char out[MD5_DIGEST_LENGTH];
        MD5_Final(out, &copy);
        return QByteArray(reinterpret_cast<const char *>(out), MD5_DIGEST_LENGTH);
    }
    QByteArray State() const { return QByteArray(reinterpret_cast<const char *>(&m_ctx), int(sizeof(m_ctx))); }
    bool SetState(const QByteArray &state)
    {
        if (state.size() != int(sizeof(m_ctx)))
            return false;
        memcpy(&m_ctx, state.constData(), sizeof(m_ctx));
        return true;
    }

private:
    MD5_CTX m_ctx;
};

// One block of the pool: a copy of what came, on its way through the digest to the file.
struct Block
{
    std::unique_ptr<char[]> data;
    int64_t size = 0;
    // Pushed because the line went quiet: once written, every byte so far is reported.
    bool flush = false;
    // The digest after this block's bytes (set by the digest thread): the state of the file once
    // the block is in it.
    Md5 after;
};

// The kept state: magic, the file's size and modification time it belongs to, the context.
constexpr char kStateMagic[8] = {'Z', 'A', 'V', 'M', 'D', '5', 'S', '1'};

bool FileStamp(const QString &path, int64_t &size, int64_t &mtimeNs)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    size = st.st_size;
    mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool LoadState(const QString &statePath, const QString &path, int64_t offset, Md5 &digest)
{
    QFile file(statePath);
    if (statePath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(4096);
    int64_t size = 0, mtime = 0;
    if (bytes.size() != int(sizeof(kStateMagic) + 16 + sizeof(MD5_CTX)) ||
        memcmp(bytes.constData(), kStateMagic, sizeof(kStateMagic)) != 0 || !FileStamp(path, size, mtime))
        return false;
    int64_t keptSize = 0, keptMtime = 0;
    memcpy(&keptSize, bytes.constData() + 8, 8);
    memcpy(&keptMtime, bytes.constData() + 16, 8);
    if (keptSize != offset || size != offset || keptMtime != mtime)
        return false;
    return digest.SetState(bytes.mid(24));
}

void SaveState(const QString &statePath, const QString &path, const Md5 &digest)
{
    int64_t size = 0, mtime = 0;
    if (!FileStamp(path, size, mtime))
        return;
    QByteArray bytes(kStateMagic, sizeof(kStateMagic));
    bytes.append(reinterpret_cast<const char *>(&size), 8);
    bytes.append(reinterpret_cast<const char *>(&mtime), 8);
    bytes.append(digest.State());
    const QString temporary = statePath + ".new";
    if (!ZAVPrivateFolder::WriteFile(temporary, bytes)) {
        QFile::remove(temporary);
        return;
    }
    std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(statePath).constData());
}

} // namespace

struct ZAVCurlDownload::Impl
{
    static constexpr int64_t kPoolBlockBytes = 1024 * 1024;
    static constexpr int kPoolBlocks = int(ZAVCurlDownload::kBlocks * ZAVCurlDownload::kBlockBytes / kPoolBlockBytes);

    Request req;
    ProgressFn progress;
    DoneFn done;
    CURLM *multi = nullptr;
    std::thread net;
    std::atomic<bool> cancel{false};

    // Shared between the three threads, under m.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<Block *> freeBlocks;
    std::deque<Block *> hashQueue;  // filled by the network thread, taken by the digest thread
    std::deque<Block *> writeQueue; // hashed blocks, taken by the writer thread
    bool decided = false;           // the status is judged (the digest thread may begin)
    bool inputEnded = false;        // the network thread pushes no more blocks
    bool hashEnded = false;         // the digest thread hands on no more blocks
    std::atomic<bool> writeFailed{false};

    // The network thread's own.
    CURL *easy = nullptr;
    bool judged = false; // the status has been looked at
    QByteArray contentRange;
    QByteArray caPem;
    bool writing = false;
    bool append = false;
    bool aborted = false;
    Outcome abortOutcome = Outcome::Done;
    std::atomic<int64_t> received{0};
    int64_t total = -1;
    Block *filling = nullptr;
    std::unique_ptr<ZAVDownloadWriter> writer; // opened here, written by the writer thread
    bool writerOpen = false;
    bool closeFailed = false;

    // The writer thread's own (read by the network thread once it has joined it).
    QByteArray body;
    int64_t written = 0;
    // The digest of every byte in the file (offset included), when it is known: the state to keep
    // for a resume, and the final digest.
    Md5 fileDigest;
    bool fileDigestKnown = false;

    // The digest thread's own.
    bool digestFromState = false;
    std::unique_ptr<Md5> keptDigest; // set before the digest thread starts (under m, with decided)

    void Run();
    void Decide();
    void Abort(Outcome outcome)
    {
        if (!aborted) {
            aborted = true;
            abortOutcome = outcome;
        }
    }
    // A free block of the pool; null once cancelled or once a write failed.
    Block *TakeBlock();
    // From the network thread: the block goes to the digest (or straight to the file without one).
    void Push(Block *block, bool flush);
    void Release(Block *block);
    // To the owner at most once a whole percent or a quarter MiB, and whenever the line goes
    // quiet (all: every unreported byte), so a slow server still feeds the owner's guard.
    void ReportProgress(bool all)
    {
        const int64_t done = (append ? req.offset : 0) + written;
        if (!progress || done == reported)
            return;
        const bool step = done - reported >= 256 * 1024 ||
                          (total > 0 && done * 100 / total != reported * 100 / total) || (total > 0 && done == total);
        if (!all && !step)
            return;
        reported = done;
        progress(done, total);
    }
    int64_t reported = -1;
    void DigestLoop();
    void WriterLoop();
    Result Finish(CURLcode rc);

    static size_t OnWrite(char *data, size_t size, size_t count, void *self);
    static size_t OnHeader(char *data, size_t size, size_t count, void *self);
    static CURLcode OnSslContext(CURL *, void *sslContext, void *self);
};

int ZAVCurlDownload::ErrorOfStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 600)
            return QNetworkReply::ProtocolUnknownError;
        if (status >= 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

ZAVCurlDownload::ZAVCurlDownload(Request request, ProgressFn progress, DoneFn done) : d(std::make_unique<Impl>())
{
    GlobalInit();
    d->req = std::move(request);
    d->progress = std::move(progress);
    d->done = std::move(done);
    d->multi = curl_multi_init();
}

ZAVCurlDownload::~ZAVCurlDownload()
{
    Cancel();
    if (d->net.joinable())
        d->net.join();
    curl_multi_cleanup(d->multi);
}

void ZAVCurlDownload::Start()
{
    d->net = std::thread([impl = d.get()]() { impl->Run(); });
}

int64_t ZAVCurlDownload::Received() const
{
    return d->received.load();
}

void ZAVCurlDownload::Cancel()
{
    d->cancel = true;
    {
        std::lock_guard<std::mutex> lock(d->m);
    }
    d->cv.notify_all();
    curl_multi_wakeup(d->multi);
}

// ---------------------------------------------------------------------------------------------
// Network thread

void ZAVCurlDownload::Impl::Run()
{
    if (!req.tls.caFile.isEmpty()) {
        QFile file(req.tls.caFile);
        if (file.open(QIODevice::ReadOnly))
            caPem = file.readAll();
    }
    easy = curl_easy_init();
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_slist *headers = nullptr;
    for (const QByteArray &line : req.headers)
        headers = curl_slist_append(headers, line.constData());
    if (req.sendRange)
        headers = curl_slist_append(headers, QByteArray("Range: bytes=" + QByteArray::number(qlonglong(req.offset)) + "-").constData());
    curl_easy_setopt(easy, CURLOPT_URL, req.url.constData());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, req.userAgent.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L); // redirects are the owner's to judge
    curl_easy_setopt(easy, CURLOPT_PROXY, "");          // as Qt's client: no proxy from the environment
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    if (!req.tls.chainFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(easy, CURLOPT_SSLCERT, QFile::encodeName(req.tls.chainFile).constData());
        if (!req.tls.keyFile.isEmpty())
            curl_easy_setopt(easy, CURLOPT_SSLKEY, QFile::encodeName(req.tls.keyFile).constData());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

    // The digest thread hashes each block and hands it on; the writer thread puts hashed blocks
    // into the file (or the memory body). This thread only copies what curl gives it.
    std::thread digestThread;
    if (req.digest)
        digestThread = std::thread([this]() { DigestLoop(); });
    std::thread writerThread([this]() { WriterLoop(); });

    CURLcode rc = CURLE_OK;
    curl_multi_add_handle(multi, easy);
    int running = 1;
    while (running && !cancel) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        int left = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE)
                rc = msg->data.result;
        }
        if (!running || cancel)
            break;
        // Nothing more to read at once: what came goes on to the file, so that a slow
        // server's bytes are written (and reported) as they arrive, not when a block fills.
        int ready = 0;
        curl_multi_poll(multi, nullptr, 0, 0, &ready);
        if (ready == 0) {
            if (filling && filling->size > 0) {
                Push(filling, true);
                filling = nullptr;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    if (!cancel && !aborted && rc == CURLE_OK && !judged)
        Decide(); // a body of no bytes never reached the write callback
    if (filling && filling->size > 0 && !cancel)
        Push(filling, false); // what came before the end or an abort goes to the file
    else if (filling)
        Release(filling); // cancelled: neither hashed nor in the file, so simply dropped
    filling = nullptr;
    {
        std::lock_guard<std::mutex> lock(m);
        inputEnded = true;
        decided = true;
        if (!req.digest)
            hashEnded = true;
    }
    cv.notify_all();
    if (digestThread.joinable())
        digestThread.join();
    writerThread.join();
    if (writerOpen && !writer->Close())
        closeFailed = true;

    Result result = Finish(rc);
    if (!req.statePath.isEmpty() && writerOpen) {
        // A file that stays for a resume keeps the digest of its bytes beside it.
        if (result.outcome != Outcome::Done && fileDigestKnown && !writeFailed && !closeFailed)
            SaveState(req.statePath, req.path, fileDigest);
        else
            QFile::remove(req.statePath);
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    easy = nullptr;
    if (done)
        done(std::move(result));
}

ZAVCurlDownload::Result ZAVCurlDownload::Impl::Finish(CURLcode rc)
{
    Result result;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = int(status);
    char *location = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        result.location = QByteArray(location);
    result.contentRange = contentRange;
    result.fileSize = (append ? req.offset : 0) + written;
    if (fileDigestKnown && req.digest)
        result.md5 = fileDigest.Final();
    result.digestFromState = digestFromState;
    result.body = std::move(body);

    if (cancel)
        result.outcome = Outcome::Cancelled;
    else if (aborted)
        result.outcome = abortOutcome;
    else if (writeFailed || closeFailed)
        result.outcome = Outcome::LocalError;
    else if (rc != CURLE_OK)
        result.outcome = Outcome::NetworkError;
    else if (status == 301 || status == 302)
        result.outcome = Outcome::Redirect;
    else if (status >= 400)
        result.outcome = Outcome::HttpError;
    else if (!writing)
        result.outcome = Outcome::HttpError; // an answer that carries no file
    else
        result.outcome = Outcome::Done;

    if (result.outcome == Outcome::NetworkError)
        result.networkError = ErrorOfCurl(rc);
    else if (result.outcome == Outcome::HttpError)
        result.networkError = status >= 400 ? ErrorOfStatus(int(status)) : int(QNetworkReply::UnknownContentError);
    else if (result.outcome == Outcome::Cancelled)
        result.networkError = QNetworkReply::OperationCanceledError;
    return result;
}

void ZAVCurlDownload::Impl::Decide()
{
    judged = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const bool toFile = !req.path.isEmpty();

    if (toFile && status == 206 && req.sendRange) {
        // Continues the file only when it starts where the file ends and is of the file we mean.
        // From byte 0 nothing earlier is kept, so any total is taken: the size check after the
        // download judges a file of another size, as for a 200.
        static const QRegularExpression pattern(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
        const auto match = pattern.match(QString::fromLatin1(contentRange.trimmed()));
        const bool startOk = match.hasMatch() && match.captured(1).toLongLong() == req.offset;
        const bool totalOk = req.expectedTotal < 0 || req.offset == 0 ||
                             (match.hasMatch() && match.captured(3) != QLatin1String("*") &&
                              match.captured(3).toLongLong() == req.expectedTotal);
        if (!startOk || !totalOk) {
            Abort(Outcome::RangeMismatch);
            return;
        }
        writing = true;
        append = true;
        total = match.captured(3) == QLatin1String("*") ? (length >= 0 ? req.offset + length : -1)
                                                        : match.captured(3).toLongLong();
    } else if (toFile && status == 416 && req.offset > 0) {
        Abort(Outcome::RangeMismatch); // what is on disk is no beginning of what the server holds
        return;
    } else if (toFile ? status == 200 : (status >= 200 && status < 400 && status != 301 && status != 302)) {
        writing = true;
        append = false;
        total = length;
    } else {
        return; // a redirect's or an error's body is no part of the file
    }

    if (toFile && req.fileCap >= 0 && total > req.fileCap) {
        Abort(Outcome::TooLarge); // announces a larger file than the one we mean
        return;
    }
    if (toFile) {
        // The kept state is judged before a byte is added: the file's time changes with it.
        if (append && req.offset > 0) {
            auto kept = std::make_unique<Md5>();
            if (LoadState(req.statePath, req.path, req.offset, *kept))
                keptDigest = std::move(kept);
        }
        writer = ZAVDownloadWriter::Create();
        if (!writer->Open(req.path, append)) {
            Abort(Outcome::LocalError);
            return;
        }
        writerOpen = true;
    } else {
        if (length > req.memoryCap) {
            Abort(Outcome::TooLarge);
            return;
        }
        if (length > 0) {
            body.reserve(int(length));
            // Large pages for a large body: a fault for every 4 KiB of a fresh body costs more
            // than the transfer itself on some virtual machines.
            constexpr uintptr_t kHuge = 2 * 1024 * 1024;
            const auto start = reinterpret_cast<uintptr_t>(body.data());
            const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
            const uintptr_t to = (start + uintptr_t(length)) & ~(kHuge - 1);
            if (to > from)
                madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
        } else
            body = QByteArray(""); // a finished body of no bytes is empty, not null
    }
    {
        std::lock_guard<std::mutex> lock(m);
        decided = true;
    }
    cv.notify_all();
}

size_t ZAVCurlDownload::Impl::OnHeader(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    const QByteArray line(data, int(size * count));
    if (line.startsWith("HTTP/"))
        impl->contentRange.clear(); // a new answer (after a 100 Continue, say)
    else if (line.size() > 14 && qstrnicmp(line.constData(), "content-range:", 14) == 0)
        impl->contentRange = line.mid(14).trimmed();
    return size * count;
}

size_t ZAVCurlDownload::Impl::OnWrite(char *data, size_t size, size_t count, void *self)
{
    auto *impl = static_cast<Impl *>(self);
    const size_t n = size * count;
    if (impl->cancel)
        return 0;
    if (!impl->judged)
        impl->Decide();
    if (impl->aborted)
        return 0;
    if (!impl->writing)
        return n;
    if (impl->writeFailed) {
        impl->Abort(Outcome::LocalError);
        return 0;
    }
    const bool toFile = !impl->req.path.isEmpty();
    if (!toFile && impl->received + int64_t(n) > impl->req.memoryCap) {
        impl->Abort(Outcome::TooLarge);
        return 0;
    }
    // A body that never ends (or is longer than the file) stops here, before the file passes
    // its bound: nothing past it reaches the disk.
    if (toFile && impl->req.fileCap >= 0 &&
        (impl->append ? impl->req.offset : 0) + impl->received + int64_t(n) > impl->req.fileCap) {
        impl->Abort(Outcome::TooLarge);
        return 0;
    }
    // Only copied here. The copy goes through the digest before the writer thread puts it into
    // the file, so the file never holds a byte its digest lacks, and a cancel anywhere leaves a
    // kept state that holds. A full pool (the digest or the disk behind) holds this thread, which
    // then stops reading the socket, and the server waits.
    size_t at = 0;
    while (at < n) {
        if (!impl->filling) {
            impl->filling = impl->TakeBlock();
            if (!impl->filling) {
                if (impl->writeFailed)
                    impl->Abort(Outcome::LocalError);
                return 0; // cancelled, or the file could not be written
            }
        }
        Block *block = impl->filling;
        const size_t take = std::min(size_t(kPoolBlockBytes - block->size), n - at);
        memcpy(block->data.get() + block->size, data + at, take);
        block->size += int64_t(take);
        impl->received += int64_t(take);
        at += take;
        if (block->size == kPoolBlockBytes) {
            impl->Push(block, false);
            impl->filling = nullptr;
        }
    }
    return n;
}

void ZAVCurlDownload::GlobalInit()
{
    static const bool once = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)once;
}

void ZAVCurlDownload::AddCaCertificates(void *sslContext, const QByteArray &pem)
{
    // The extra CAs join the system's, as on the Qt side: trusted beside them, never instead.
    if (pem.isEmpty())
        return;
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
}

CURLcode ZAVCurlDownload::Impl::OnSslContext(CURL *, void *sslContext, void *self)
{
    AddCaCertificates(sslContext, static_cast<Impl *>(self)->caPem);
    return CURLE_OK;
}

Block *ZAVCurlDownload::Impl::TakeBlock()
{
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this]() {
        return cancel || writeFailed || !freeBlocks.empty() || int(blocks.size()) < kPoolBlocks;
    });
    if (cancel || writeFailed)
        return nullptr;
    Block *block = nullptr;
    if (!freeBlocks.empty()) {
        block = freeBlocks.back();
        freeBlocks.pop_back();
    } else {
        blocks.push_back(std::make_unique<Block>());
        block = blocks.back().get();
        block->data.reset(new char[kPoolBlockBytes]);
    }
    block->size = 0;
    block->flush = false;
    return block;
}

void ZAVCurlDownload::Impl::Push(Block *block, bool flush)
{
    block->flush = flush;
    {
        std::lock_guard<std::mutex> lock(m);
        (req.digest ? hashQueue : writeQueue).push_back(block);
    }
    cv.notify_all();
}

void ZAVCurlDownload::Impl::Release(Block *block)
{
    {
        std::lock_guard<std::mutex> lock(m);
        freeBlocks.push_back(block);
    }
    cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Digest and writer threads

void ZAVCurlDownload::Impl::DigestLoop()
{
    Md5 digest;
    bool known = true;
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this]() { return cancel || decided; });
        if (!decided) {
            hashEnded = true; // cancelled before the answer was judged: nothing came
            lock.unlock();
            cv.notify_all();
            return;
        }
    }
    if (keptDigest) {
        digest = *keptDigest;
        digestFromState = true;
    } else if (append && req.offset > 0 && !cancel) {
        // The bytes already on disk come first in the digest; the writer appends nothing before
        // this thread has handed it a block.
        const int fd = ::open(QFile::encodeName(req.path).constData(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(kSeedReadBytes);
        int64_t at = 0;
        while (fd >= 0 && at < req.offset && !cancel) {
            const ssize_t n = ::pread(fd, buffer.data(), size_t(std::min<int64_t>(kSeedReadBytes, req.offset - at)), at);
            if (n <= 0)
                break;
            digest.Add(buffer.data(), n);
            at += n;
        }
        if (fd >= 0)
            ::close(fd);
        known = at == req.offset;
    }
    {
        // The file's state before its first new block.
        std::lock_guard<std::mutex> lock(m);
        fileDigest = digest;
        fileDigestKnown = known;
    }
    for (;;) {
        Block *block = nullptr;
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [this]() { return cancel || inputEnded || !hashQueue.empty(); });
            if (cancel || hashQueue.empty())
                break;
            block = hashQueue.front();
            hashQueue.pop_front();
        }
        // A digest that could not be seeded still passes the bytes on: the file completes, and
        // only its digest is unknown.
        if (known) {
            digest.Add(block->data.get(), block->size);
            block->after = digest;
        }
        {
            std::lock_guard<std::mutex> lock(m);
            writeQueue.push_back(block);
        }
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        hashEnded = true;
    }
    cv.notify_all();
}

void ZAVCurlDownload::Impl::WriterLoop()
{
    const bool toFile = !req.path.isEmpty();
    for (;;) {
        Block *block = nullptr;
        {
            std::unique_lock<std::mutex> lock(m);
            // A cancel stops the writing after the block in hand: the file then holds whole blocks,
            // each with the digest state that follows it.
            cv.wait(lock, [this]() { return cancel || hashEnded || !writeQueue.empty(); });
            if (cancel || writeQueue.empty())
                break;
            block = writeQueue.front();
            writeQueue.pop_front();
        }
        bool ok = true;
        if (toFile)
            ok = writer->Write(block->data.get(), block->size);
        else
            body.append(block->data.get(), int(block->size));
        if (!ok) {
            {
                std::lock_guard<std::mutex> lock(m);
                writeFailed = true;
                freeBlocks.push_back(block);
            }
            cv.notify_all();
            curl_multi_wakeup(multi);
            break;
        }
        written += block->size;
        const bool flush = block->flush;
        {
            std::lock_guard<std::mutex> lock(m);
            if (req.digest)
                fileDigest = block->after;
            freeBlocks.push_back(block);
        }
        cv.notify_all();
        ReportProgress(flush);
    }
}
