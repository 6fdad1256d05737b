#include "Serial2_impl.h"

Serial2_impl::Serial2_impl(QObject *parent) : QObject(parent)
{
    m_serial.callback_ = [this](const uint8_t *data, uint32_t length) {
        emit dataArrival(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(length)));
    };
}

Serial2_impl::~Serial2_impl()
{
    // The port's thread emits through this object: stop it before the QObject goes.
    m_serial.Close();
}
