#pragma once
#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ZAVClock;

// The one thread per process that enciphers log records and writes them, so that no caller
// waits for the disk or the cipher. Created on first use; at process exit it drains what is
// queued (for up to kDrainMs) and ends.
//
// Record: u16 LE plain length | u16 LE cipher length | AesContext cipher text of the line.
class LogFileWriter
{
public:
    static LogFileWriter &Instance();
    ~LogFileWriter();

    void Queue(std::ofstream *stream, std::string line);

    // Guards the streams, the key and the file between the writer, CreateDebugger and the
    // readers of the file; held by the writer only while it writes one record.
    static std::mutex &FileLock();
    // Key text of the records; set by CreateDebugger under FileLock.
    static void SetKeyLocked(const QByteArray &key);
    // Call under FileLock after (re)opening debug_stream on a new, empty file.
    static void ResetGoodEndLocked();

    // Longest line kept: its cipher text (plus trailer) still fits the 16-bit length field.
    static constexpr size_t kMaxPlain = 65504;
    static constexpr int64_t kDrainMs = 2000;

private:
    LogFileWriter();
    struct Task
    {
        std::ofstream *stream;
        std::string line;
    };

    void Run();
    void AppendEncryptedLogRecord(std::ofstream &stream, const std::string &line);
    bool WriteRecord(std::ofstream &stream, const std::string &record);
    void Recover(std::ofstream &stream);
    void Report(const std::ofstream &stream);

    std::condition_variable wake;
    std::list<Task> tasks;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> m_drainUntil{0};
    std::shared_ptr<ZAVClock> m_clock;
    std::thread thread;
};
