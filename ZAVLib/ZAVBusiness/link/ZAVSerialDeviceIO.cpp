/*
 * Adapts the serial port to the transport interface: blocks from the port's callback go to the
 * current listener, and the other calls are passed on to the port.
 */
#include "ZAVSerialDeviceIO.h"

ZAVSerialDeviceIO::ZAVSerialDeviceIO()
{
    m_serial.callback_ = [this](const uint8_t *data, uint32_t length) {
        // The locked pointer keeps the listener alive until Feed returns, even if its other owners
        // let go meanwhile.
        if (auto listener = LockListener())
            listener->Feed(data, static_cast<int32_t>(length));
    };
}

ZAVSerialDeviceIO::~ZAVSerialDeviceIO()
{
    if (isOpen())
        close();
}

bool ZAVSerialDeviceIO::open()
{
    return m_serial.Open(QString::fromStdString(m_port_name));
}

void ZAVSerialDeviceIO::close()
{
    m_serial.Close();
}

bool ZAVSerialDeviceIO::isOpen()
{
    return m_serial.IsOpen();
}

int32_t ZAVSerialDeviceIO::writeData(const uint8_t *data, int32_t length)
{
    if (!data || length <= 0)
        return 0;
    uint32_t written = 0;
    if (!m_serial._Write(data, static_cast<uint32_t>(length), &written))
        return 0;
    return static_cast<int32_t>(written);
}
