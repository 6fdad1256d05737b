#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVMultiDevicePusher.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVDataCleaner;

// The data clean of one connected device: the front end's "clean_data" and "book_device_list"
// commands, one cleaner per device_id (0: the device itself, position + 1: a payload), one clean
// at a time over all of them, and the "push_device_list" event. Every "clean_data" is answered
// exactly once; every failure and every end of a run is followed by the device list. A clean is
// device work admitted with the device (ZAVDeviceWork): when the device goes, the running clean
// ends at once with the failure of a host that gave no answer.
class ZAV_EXPORT ZAVDataCleanerMgr : public QObject, public ZAVMultiDevicePusher
{
    Q_OBJECT
public:
    using Reply = std::function<void(QJsonObject)>;

    explicit ZAVDataCleanerMgr(tagDEVICE_ATTRIBUTE *attribute);
    ~ZAVDataCleanerMgr() override;

    // The endpoints of the device's own cleaner (device_id 0).
    void SetSenderModule(const MODULE_ID &sender);
    void AddHostModule(const MODULE_ID &host);

    // Names shown for the device: product device name to display name; and the payload names
    // whose entries carry "sub_product_type". Settings of the owner.
    void SetDisplayNames(const QMap<QString, QString> &names) { m_displayNames = names; }
    void SetSubTypeNames(const QStringList &names) { m_subTypeNames = names; }

    void CleanData(QJsonObject request, Reply reply);
    void OnBookDeviceList(QJsonObject request, std::function<void(QJsonObject)> reply) override;
    void PushDeviceList() override;

    // A clean of the device is admitted (the device's work record holds it).
    bool IsBusy() const;
    // The cleaner of a device_id, null when there is none.
    ZAVDataCleaner *Cleaner(int deviceId) const;

public slots:
    void OnSubDeviceChanged();

signals:
    void PushData(QJsonObject message);

private:
    void ResetError();
    void Fail(const Reply &reply, int type, int sub, int step);
    void OnCleanEnd(const Reply &reply, bool ok, const MODULE_ID &module, uint8_t code, int16_t sub);

    tagDEVICE_ATTRIBUTE *m_attribute;
    std::map<int, std::unique_ptr<ZAVDataCleaner>> m_cleaners;
    std::map<int, uint16_t> m_positions;
    QJsonObject m_error;
    QMap<QString, QString> m_displayNames;
    QStringList m_subTypeNames;
    uint64_t m_ticket = 0;
    ZAVLifeToken m_life;
};
