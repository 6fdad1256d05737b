#pragma once
#include "ZAVDevice.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include "MODULE_ID.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class ZAVCmdIo;
class ZAVComponentUpgrader;
class ZAVDynamicTableMgr;
class ZAVGeneralCommandSet;
class ZAVUpgradeMgr;
class ZAVV3GeneralCommandSet;

// One connected aircraft inside the aircraft plug-in. The constructor builds what talks to the
// aircraft from the device record and the product's configuration; Init (every arrival) starts
// the work, UnInit (every removal) stops the device timer. The plug-in keeps the object through
// the removal and return of an aircraft that reboots during an upgrade; the next Init then only
// sets the clock again, and moves what the object keeps of the link onto the new one.
//
// Command sets answer only while the object lives (their hook is the object's life), and the
// device timer runs on the object, so nothing runs on a device object that is gone. Main thread
// only.
class ZAVUavDevice : public ZAVDevice
{
    Q_OBJECT
public:
    explicit ZAVUavDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVUavDevice() override;

    void Init() override;
    void UnInit() override;
    void LoginReady() override;

    // The product's type number: from the plug-in's product-type table by product name, else the
    // product configuration's, else 11.
    int32_t GetProductType() const;
    // Sets the aircraft's clock from the host's, choosing the module and the record form by
    // product; the outcome is only logged.
    void SyncDateTime();
    // One V3 link test to the air-side image-link processor; the outcome is only logged.
    void DoPingByV3Test();
    // The flight controller's storage appeared as a disk under this file name.
    void SetFcDiskName(const QString &diskName);

    std::shared_ptr<ZAVGeneralCommandSet> general_cmd_set;
    std::shared_ptr<ZAVUpgradeMgr> upgrade_mgr;
    // The component page's check and upgrades, with an upgrade manager of its own.
    std::shared_ptr<ZAVComponentUpgrader> component_upgrader;
    std::shared_ptr<ZAVDynamicTableMgr> table_mgr;
    std::shared_ptr<ZAVV3GeneralCommandSet> v3_general_cmd_set;
    ZAVTimer timer{this};
    int32_t date_time_form = 0;

    // The no-fly-zone database address key this product hands the upgrade manager at start-up:
    // by the configuration's data kind, then by the product lists (a later list wins).
    QString NfzUrlKey() const;

    // What the last SyncDateTime chose (form 0: none yet).
    const MODULE_ID &DateTimeTarget() const { return m_dateTimeTarget; }
    // The interval the device timer runs at once started (0: the product gets no timer).
    int64_t TimerIntervalMs() const { return m_timerIntervalMs; }

private:
    void MakeCommandSets();
    void MakeUpgradeMgr();
    void MakeTableMgr();
    void ChooseNfzQueryMode();
    void SendDateTime(int form, const MODULE_ID &target);

    ZAVLifeToken m_life;
    // The link the device's own command sets and table manager were made on.
    std::shared_ptr<ZAVCmdIo> m_link;
    int64_t m_timerIntervalMs = 0;
    std::function<void()> m_tick;
    MODULE_ID m_dateTimeTarget;
};
