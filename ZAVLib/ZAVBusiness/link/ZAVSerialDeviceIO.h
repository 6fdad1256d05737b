#pragma once
#include "SerialIo.h"
#include "ZAVDeviceIO.h"
#include "ZAVExport.h"

// The serial transport: a serial port under the request/reply engine. Blocks read by the port's
// I/O thread go to the listener; blocks that arrive while no listener is set are dropped.
class ZAV_EXPORT ZAVSerialDeviceIO : public ZAVDeviceIO
{
public:
    ZAVSerialDeviceIO();
    ~ZAVSerialDeviceIO() override;

    bool open() override;
    void close() override;
    bool isOpen() override;
    // The number of bytes handed to the port, 0 on failure and for 0 bytes.
    int32_t writeData(const uint8_t *data, int32_t length) override;

    // The port itself; the engine sets its speed.
    Communication::SerialIo &SerialPort() { return m_serial; }

private:
    Communication::SerialIo m_serial;
};
