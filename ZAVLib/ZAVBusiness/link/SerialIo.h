#pragma once
#include "ZAVExport.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class ZAVSerialPort;

namespace Communication {

// A serial port with one I/O thread: the thread reads what has arrived and hands each block to
// callback_, and writes the queued frames. Opening is exclusive; the line is raw 8N1.
class ZAV_EXPORT SerialIo
{
public:
    SerialIo();
    virtual ~SerialIo();
    SerialIo(const SerialIo &) = delete;
    SerialIo &operator=(const SerialIo &) = delete;

    // Passes the block to callback_; runs on the I/O thread.
    virtual void OnDataArrival(const uint8_t *data, uint32_t length);

    // Opens the named port (a device path such as /dev/ttyACM0) and starts its I/O thread.
    bool Open(const QString &name);
    // Stops and joins the I/O thread, then closes the port; after it returns no block is delivered.
    void Close();
    // Applies the speed at once, with 8 data bits, no parity and one stop bit.
    void SetBaudRate(int speed);
    bool IsOpen() const;
    // True while the pause after the open holds the line (see SetOpenDelayMs).
    bool IsSettling() const;
    // The port's count of bytes taken for writing, and of those that have left it (written to
    // the line or given up); see ZAVSerialPort.
    uint64_t AcceptedBytes() const;
    uint64_t DoneBytes() const;
    // Hands the bytes to the I/O thread; false (and 0 written) when the port is closed or its
    // thread has ended. A write that cannot finish within the write deadline is dropped there.
    bool _Write(const uint8_t *data, uint32_t length, uint32_t *written);

    // Receiver of every block read; set before Open.
    std::function<void(const uint8_t *, uint32_t)> callback_;

    // Waits of the port; tests shorten them.
    // After the open, before the first read or write (taken on the port's thread); 200 by
    // default. Open itself does not wait.
    static void SetOpenDelayMs(int ms);
    void SetWriteDeadlineMs(int ms);      // 3000 by default

private:
    std::unique_ptr<ZAVSerialPort> m_port;
    QString m_name;
    int m_writeDeadlineMs;
};

} // namespace Communication
