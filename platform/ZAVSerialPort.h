#pragma once
#include "ZAVExport.h"
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// One serial port on a POSIX terminal device: exclusive open, raw 8N1 without flow control, and one
// I/O thread that reads whatever has arrived and writes the queued frames. The caller never blocks
// on the device: a write goes out at once only when nothing is queued and the device takes it
// whole without waiting; otherwise it is queued and finished (or given up after its deadline) by
// the thread, so a stuck port cannot stall the thread that files requests.
class ZAV_EXPORT ZAVSerialPort
{
public:
    struct Events
    {
        // Every block read; valid only during the call. Runs on the I/O thread.
        std::function<void(const uint8_t *data, int length)> data;
        // A queued write that did not finish within its deadline; the rest of it is dropped.
        std::function<void(int waitedMs)> writeTimeout;
        // The I/O thread ended on its own (hang-up or port error); osError is errno or 0 for a hang-up.
        std::function<void(int osError, uint64_t threadId)> stopped;
    };

    ZAVSerialPort();
    ~ZAVSerialPort();
    ZAVSerialPort(const ZAVSerialPort &) = delete;
    ZAVSerialPort &operator=(const ZAVSerialPort &) = delete;

    // Opens the terminal exclusively (a second open of the same device fails), makes it raw 8N1
    // without flow control and starts the I/O thread. False with errno in osError on failure.
    bool Open(const QByteArray &path, Events events, int *osError);
    // Applies the speed at once (8 data bits, no parity, one stop bit); false with errno on failure.
    bool SetSpeed(int baud, int *osError);
    // Queues the bytes for the I/O thread; each write is given up writeDeadlineMs after it starts.
    // Returns the number of bytes queued, 0 when the port is closed or its thread has ended.
    // Safe against a concurrent Close: a write either finishes queueing before the port lets go
    // of its state or finds the port closed.
    int Write(const uint8_t *data, int length);
    // Wakes and joins the I/O thread, then closes the descriptor: no event is delivered after it
    // returns (unless it is called from the I/O thread itself, which then finishes on its own).
    // May run while another thread writes.
    void Close();
    bool IsOpen() const;
    // True while the I/O thread runs (it ends on its own after a hang-up).
    bool IsReading() const;

    void SetWriteDeadlineMs(int ms);
    static constexpr int kDefaultWriteDeadlineMs = 3000;
    // For the ports opened after it: the I/O thread holds off reading and writing for ms after
    // the open (writes queue meanwhile; a close ends the pause). Open itself never waits.
    void SetSettleMs(int ms);
    // True from an open with a settle pause until the pause is over.
    bool IsSettling() const;
    // Bytes that Write has taken since the open, and of them those that have left the port:
    // handed to the terminal, or given up at their deadline or when the I/O thread ended. A
    // byte counted by the first and not yet by the second waits in the port's queue. Without an
    // open port the first is 0 and the second the largest count.
    uint64_t AcceptedBytes() const;
    uint64_t DoneBytes() const;

    // Device names of terminals: /dev/tty*, /dev/pts/*, /dev/serial/* (links to terminals).
    static bool IsTerminalName(const QString &name);

private:
    struct State;
    // Writers run on other threads than the one that opens and closes the port: every use of
    // m_state is under m_stateLock, which is never held while the I/O thread is joined.
    mutable std::mutex m_stateLock;
    std::shared_ptr<State> m_state;
    int m_writeDeadlineMs = kDefaultWriteDeadlineMs;
    int m_settleMs = 0;
};
