#pragma once
#include <QMetaType>
#include <QString>

#include <cstdint>

// A device file as the finder reports it, before anything has been said to the device: which file
// to open, which identifier talks to it, where it sits and what it is.
struct DEV_DESC
{
    // What the link opens: "USB_" and 40 hex digits for a USB device, the terminal for a serial
    // port, the mount point for a flight-controller disk.
    QString file_name;
    // "general" or "second".
    QString identifier;
    // Where it is attached: the USB port path ("1-1.4"), or the configured or enumerated path of a
    // serial port, or the block device of a disk. Stable while the device stays in its socket.
    QString port_id;
    // "vid:pid" of the USB device in lower-case hex; empty when unknown.
    QString hardware_id;
    // [0] the descriptor flag, [1] the USB 3.0 flag.
    uint8_t flags[2] = {0, 0};
};

Q_DECLARE_METATYPE(DEV_DESC)
