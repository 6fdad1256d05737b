#pragma once
#include "ZAVExport.h"

#include <QObject>

// The owner's notifications that its agents and refreshers follow by connection.
class ZAV_EXPORT ZAVUpgradeOwnerSignals : public QObject
{
    Q_OBJECT
signals:
    // The payloads of the connected device changed (the record's sub-device table).
    void SubDeviceChanged();
    // An upgrader reports a successful upgrade of the device.
    void UpgradeOk();
};
