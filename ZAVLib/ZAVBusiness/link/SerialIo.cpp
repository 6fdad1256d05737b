#include "SerialIo.h"

#include "ZAVLogger.h"
#include "ZAVSerialPort.h"

#include <atomic>
#include <cstring>

namespace Communication {

namespace {
std::atomic<int> g_openDelayMs{200};
}

SerialIo::SerialIo() : m_port(new ZAVSerialPort), m_writeDeadlineMs(ZAVSerialPort::kDefaultWriteDeadlineMs)
{
}

SerialIo::~SerialIo()
{
    Close();
}

void SerialIo::SetOpenDelayMs(int ms)
{
    g_openDelayMs = ms;
}

void SerialIo::SetWriteDeadlineMs(int ms)
{
    m_writeDeadlineMs = ms;
    m_port->SetWriteDeadlineMs(ms);
}

void SerialIo::OnDataArrival(const uint8_t *data, uint32_t length)
{
    if (callback_)
        callback_(data, length);
}

bool SerialIo::Open(const QString &name)
{
    // Some USB serial functions drop the first bytes when the port is used right after the
    // device appears; the pause gives the driver time to settle. It is taken on the port's own
    // thread, never here: Open runs on the main thread, which serves every view.
    m_port->SetSettleMs(g_openDelayMs.load());
    ZAVSerialPort::Events events;
    events.data = [this](const uint8_t *data, int length) { OnDataArrival(data, static_cast<uint32_t>(length)); };
    events.writeTimeout = [](int waitedMs) {
        ZAV_LOG_AS("ZAVSerial2", Error) << "Write Data Timeout! Wait = " << waitedMs;
    };
    events.stopped = [](int osError, uint64_t threadId) {
        if (osError != 0)
            ZAV_LOG_AS("ZAVSerialThreadContext", Warning)
                << "serial port error " << osError << ": " << std::strerror(osError);
        ZAV_LOG_AS("ZAVSerialThreadContext", Debug)
            << QStringLiteral("[%1] Serial thread stopped...").arg(threadId).toStdString();
    };
    int osError = 0;
    m_port->SetWriteDeadlineMs(m_writeDeadlineMs);
    if (!m_port->Open(name.toLocal8Bit(), std::move(events), &osError)) {
        ZAV_LOG_AS("ZAVSerialIo", Error)
            << QStringLiteral("Open %1 failure,error:%2!").arg(name, QString::number(osError)).toStdString();
        return false;
    }
    m_name = name;
    ZAV_LOG_AS("ZAVSerialIo", Info)
        << QStringLiteral("Open %1 success!").arg(name).toStdString();
    return true;
}

void SerialIo::Close()
{
    if (!m_port->IsOpen())
        return;
    m_port->Close();
    const QString name = m_name;
    m_name.clear();
    ZAV_LOG_AS("ZAVSerialIo", Info)
        << QStringLiteral("Free %1 success!").arg(name).toStdString();
}

void SerialIo::SetBaudRate(int speed)
{
    ZAV_LOG_AS("ZAVSerialIo", Info) << "SetBaudRate -> " << speed;
    if (!m_port->IsOpen())
        return;
    // Applied at once rather than by the I/O thread at its next event: the first request is
    // written right after the port opens and must already go out at this speed.
    int osError = 0;
    if (m_port->SetSpeed(speed, &osError))
        ZAV_LOG_AS("ZAVSerialIo", Info) << "_SetBaudRate to win -> " << speed;
    else
        ZAV_LOG_AS("ZAVSerialIo", Error)
            << "set speed " << speed << " failed, error " << osError << ": " << std::strerror(osError);
}

bool SerialIo::IsOpen() const
{
    return m_port->IsOpen();
}

bool SerialIo::IsSettling() const
{
    return m_port->IsSettling();
}

uint64_t SerialIo::AcceptedBytes() const
{
    return m_port->AcceptedBytes();
}

uint64_t SerialIo::DoneBytes() const
{
    return m_port->DoneBytes();
}

bool SerialIo::_Write(const uint8_t *data, uint32_t length, uint32_t *written)
{
    if (written)
        *written = 0;
    if (length == 0 || length > static_cast<uint32_t>(INT32_MAX))
        return false;
    const int n = m_port->Write(data, static_cast<int>(length));
    if (written)
        *written = static_cast<uint32_t>(n);
    return n > 0;
}

} // namespace Communication
