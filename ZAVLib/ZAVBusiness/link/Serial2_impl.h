#pragma once
#include "SerialIo.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QObject>

// A serial port whose received blocks come out as a Qt signal (emitted on the port's I/O thread;
// receivers in other threads get them queued).
class ZAV_EXPORT Serial2_impl : public QObject
{
    Q_OBJECT
public:
    explicit Serial2_impl(QObject *parent = nullptr);
    ~Serial2_impl() override;

    Communication::SerialIo &SerialPort() { return m_serial; }

signals:
    void dataArrival(QByteArray data);

private:
    Communication::SerialIo m_serial;
};
