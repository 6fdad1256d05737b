#include "LogFileWriter.h"

#include "ZAVAes.h"
#include "ZAVClock.h"
#include "ZAVLogFolder.h"
#include "ZAVLogger.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

QByteArray g_key;
// End of the last record known to be complete; a failed write is cut back to it, so one bad
// write never leaves a torn record that would make every later record unreadable.
std::streamoff g_goodEnd = 0;
bool g_reported = false;
// The file was lost and reopening it failed; every later record tries again.
bool g_reopenPending = false;

void PutLe16(std::string &out, size_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char((v >> 8) & 0xff));
}

// Cuts a line to at most max bytes without splitting a UTF-8 sequence.
std::string CutLine(const std::string &line, size_t max)
{
    if (line.size() <= max)
        return line;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return line.substr(0, cut);
}

} // namespace

std::mutex &LogFileWriter::FileLock()
{
    static std::mutex lock;
    return lock;
}

void LogFileWriter::SetKeyLocked(const QByteArray &key)
{
    g_key = key;
}

void LogFileWriter::ResetGoodEndLocked()
{
    g_goodEnd = 0;
    g_reported = false;
    g_reopenPending = false;
}

LogFileWriter &LogFileWriter::Instance()
{
    static LogFileWriter writer;
    return writer;
}

LogFileWriter::LogFileWriter() : m_clock(ZAVClock::Current())
{
    // The cipher library registers its own exit-time clean-up on first use. Using it here, before
    // this object's destructor is registered, makes that clean-up run after the final drain.
    AesContextEncryptWithTextKey(QByteArray("x"), QStringLiteral("warm-up"));
    FileLock();
    thread = std::thread(&LogFileWriter::Run, this);
}

LogFileWriter::~LogFileWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        m_drainUntil = m_clock->MonotonicMs() + kDrainMs;
        stop = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    tasks.clear();
}

void LogFileWriter::Queue(std::ofstream *stream, std::string line)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(Task{stream, std::move(line)});
    }
    wake.notify_all();
}

void LogFileWriter::Run()
{
    for (;;) {
        std::list<Task> batch;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return !tasks.empty() || stop.load(); });
            batch.swap(tasks);
            stopping = stop.load();
        }
        for (const Task &task : batch) {
            // At exit the queue is drained, but only for a bounded time.
            if (stopping && m_clock->MonotonicMs() > m_drainUntil.load())
                return;
            AppendEncryptedLogRecord(*task.stream, task.line);
        }
        if (stopping) {
            std::lock_guard<std::mutex> lock(mutex);
            if (tasks.empty() || m_clock->MonotonicMs() > m_drainUntil.load())
                return;
        }
    }
}

void LogFileWriter::AppendEncryptedLogRecord(std::ofstream &stream, const std::string &line)
{
    std::lock_guard<std::mutex> lock(FileLock());
    if (!stream.is_open() && g_reopenPending)
        Recover(stream);
    if (!stream.is_open() || g_key.isEmpty())
        return;
    const std::string plain = CutLine(line, kMaxPlain);
    const QByteArray cipher = AesContextEncryptWithTextKey(QByteArray::fromStdString(plain),
                                                           QString::fromUtf8(g_key));
    if (cipher.isEmpty() || size_t(cipher.size()) > 0xffff)
        return;
    std::string record;
    record.reserve(size_t(cipher.size()) + 4);
    PutLe16(record, plain.size());
    PutLe16(record, size_t(cipher.size()));
    record.append(cipher.constData(), size_t(cipher.size()));

    if (!stream.good())
        Recover(stream);
    if (WriteRecord(stream, record))
        return;
    Report(stream);
    Recover(stream);
    if (!WriteRecord(stream, record))
        Report(stream);
}

bool LogFileWriter::WriteRecord(std::ofstream &stream, const std::string &record)
{
    if (!stream.is_open() || !stream.good())
        return false;
    stream.seekp(0, std::ios::end);
    stream.write(record.data(), std::streamsize(record.size()));
    stream.flush();
    if (!stream.good())
        return false;
    const std::streamoff end = stream.tellp();
    if (end >= 0)
        g_goodEnd = end;
    g_reported = false;
    return true;
}

// Reopens the file for appending, cut back to the last complete record.
void LogFileWriter::Recover(std::ofstream &stream)
{
    if (&stream != &ZAVLogger::debug_stream || ZAVLogger::log_file_path.isEmpty())
        return;
    const std::string path = ZAVLogger::log_file_path.toStdString();
    stream.close();
    stream.clear();
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > uintmax_t(g_goodEnd))
        std::filesystem::resize_file(path, uintmax_t(g_goodEnd), ec);
    stream.open(path, std::ios::out | std::ios::binary | std::ios::app);
    g_reopenPending = !stream.is_open();
    // A file that was removed comes back with the default mode; it holds what the old one held.
    if (stream.is_open())
        ZAVLogFolder::MakeOwnerOnly(ZAVLogger::log_file_path);
    // The read handle follows the file, which may have been replaced.
    ZAVLogger::out_stream.close();
    ZAVLogger::out_stream.clear();
    ZAVLogger::out_stream.open(path, std::ios::in | std::ios::binary);
}

void LogFileWriter::Report(const std::ofstream &stream)
{
    // Once per failure episode, on stderr: a message file in the working folder could be
    // anyone's, and the log itself is what failed.
    if (g_reported)
        return;
    g_reported = true;
    const char *msg = stream.bad() ? "I/O error while logging\n"
                      : stream.eof() ? "End of file reached while logging\n"
                                     : "Write data file while logging\n";
    std::fputs(msg, stderr);
}
