#include "ZAVLocalImage.h"

#include "ZAVKeyStore.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <memory>
#include <thread>

namespace {

std::atomic<int> g_readsUnderWay{0};

// Counts one read until its end has been handed back (or dropped), wherever that happens.
struct ReadUnderWay
{
    ReadUnderWay() { ++g_readsUnderWay; }
    ~ReadUnderWay() { --g_readsUnderWay; }
    ReadUnderWay(const ReadUnderWay &) = delete;
    ReadUnderWay &operator=(const ReadUnderWay &) = delete;
};

} // namespace

int ZAVLocalImage::ReadsUnderWay()
{
    return g_readsUnderWay.load();
}

int64_t ZAVLocalImage::MaxBytes()
{
    bool ok = false;
    const qlonglong value =
        ZAVKeyStore::Key(QStringLiteral("upgrade_module_file_max_bytes")).trimmed().toLongLong(&ok);
    return ok && value > 0 ? int64_t(value) : kDefaultMaxBytes;
}

ZAVLocalImage::Status ZAVLocalImage::Check(const QString &path)
{
    return ZAVRegularFile::Check(path, MaxBytes());
}

void ZAVLocalImage::Read(const QString &path, ZAVLifeWatch watch, Done done)
{
    const int64_t maxBytes = MaxBytes();
    // Detached: a read that blocks (a stalled mount) must not hold whoever goes away meanwhile;
    // its answer then finds the watch gone.
    auto underWay = std::make_shared<ReadUnderWay>();
    std::thread([path, maxBytes, watch, underWay, done = std::move(done)]() mutable {
        auto bytes = std::make_shared<QByteArray>();
        const Status status = ZAVRegularFile::Read(path, maxBytes, *bytes);
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        // Handed back even when the watch is gone, so that what done holds is let go on the
        // thread that made it.
        QMetaObject::invokeMethod(
            app,
            [watch, underWay, done = std::move(done), status, bytes]() {
                if (watch.IsAlive())
                    done(status, *bytes);
            },
            Qt::QueuedConnection);
        underWay.reset();
    }).detach();
}
