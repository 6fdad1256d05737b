#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVModkitRecords.h"

#include <cstdint>
#include <memory>

// The payload kit's command set (0x3C, always V1 frames), spoken by the payload adapter board
// and the payloads behind it: package version, product and upgrade-service information, the
// adapter's serial baud rate and data-push frequencies, the payload's product phase; the
// adapter's status push as a signal. The owner points the set at one payload or adapter with
// SetReceiver before each call.
//
// Every method returns at once and ends later in at most one of the caller's callbacks (5 tries
// of 800 ms); the set may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVModkitCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x3C;

    ZAVModkitCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVModkitCommandSet() override;

    void GetPackVersion(const Callbacks<uint32_t> &callbacks);                                     // 0x26
    void GetKwBaudRate(const Callbacks<tagKW_BAUD_RATE> &callbacks);                               // 0x15
    void GetKwMsPushCfg(const Callbacks<tagKW_MSS_PUSH_CFG_GET> &callbacks);                       // 0x17
    void GetProductInfo(const Callbacks<tagPAYLOAD_PRODUCT_INFO> &callbacks);                      // 0x36
    void GetKwUpgradeServiceInfo(const Callbacks<tagPAYLOAD_UPGRADE_SERVICE_INFO> &callbacks);     // 0x45
    void SetProductPhase(const uint8_t &phase, const Callbacks<int> &callbacks);                   // 0x34
    void SetKwBaudRate(const tagKW_BAUD_RATE &request, const Callbacks<int> &callbacks);           // 0x14
    void SetKwMssPushCfg(const tagKW_MSS_PUSH_CFG_SET &request, const Callbacks<int> &callbacks);  // 0x16

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // The adapter's status (push 0x10) with the endpoint that sent it.
    void PushKwStatus(MODULE_ID sender, const PUSH_KW_STATUS &status);
};
