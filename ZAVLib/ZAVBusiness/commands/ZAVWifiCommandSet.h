#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVWifiRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

// The Wi-Fi command set (0x07, always V1 frames): region code of a radio module (the Wi-Fi module
// and, with the same set, the image-transmission module) and a few module states. It follows no
// pushes. Every reply leads with a one-byte return code.
//
// Every method returns at once and ends later in at most one of the caller's callbacks; the set
// may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVWifiCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x07;

    ZAVWifiCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVWifiCommandSet() override;

    void Cmd07(const Callbacks<std::vector<char>> &callbacks);                               // 0x07
    void Cmd08(const std::vector<char> &request, const Callbacks<int> &callbacks);          // 0x08
    void Cmd0B(const std::vector<char> &request, const Callbacks<int> &callbacks);          // 0x0B
    void Cmd0C(const Callbacks<std::vector<char>> &callbacks);                               // 0x0C
    void Cmd0D(const std::vector<char> &request, const Callbacks<int> &callbacks);          // 0x0D
    void Cmd0E(const Callbacks<std::vector<char>> &callbacks);                               // 0x0E
    void Cmd0F(const Callbacks<int> &callbacks);                                             // 0x0F
    void Cmd15(const Callbacks<int> &callbacks);                                             // 0x15
    // Region-code write of the newer modules; the caller gives tries and time-out.
    void SetNewCountryCode(const tagWIFI_SET_NEW_COUNTRY_CODE &request, const Callbacks<uint8_t> &callbacks,
                           int tries, int timeoutMs);                                        // 0x18
    void GetCountryCode(const Callbacks<tagGET_COUNTRY_CODE> &callbacks);                    // 0x19
    // Region-code write of the older modules; the caller gives tries and time-out.
    void SetCountryCode(const tagWIFI_SET_COUNTRY_CODE &request, const Callbacks<uint8_t> &callbacks, int tries,
                        int timeoutMs);                                                      // 0x30
    void GetCurMode(const Callbacks<tagWIFI_CUR_MODE> &callbacks);                           // 0xFF

    // Pushes of this command set mean nothing to the host: they are dropped, unanswered.
    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;
};
