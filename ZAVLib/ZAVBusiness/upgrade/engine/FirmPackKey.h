#pragma once
#include <QString>

#include <cstdint>
#include <tuple>

// A device's firmware at one firmware server and in one release state: the key under which the
// register generation keeps pack lists, configurations and cached files. Several devices (the
// connected one and those registered behind it) are served at once, each under its own key.
struct FirmPackKey
{
    QString device;          // product name as the firmware server knows it ("product_id")
    uint8_t is_released = 0; // 1 released firmware, 0 engineering firmware
    int32_t firm_server = 0; // index of the firmware server, 0 to 3
    QString version;         // only tells keys apart; no request carries it

    // Field by field in declaration order; texts by UTF-16 code units, case-sensitive.
    bool operator<(const FirmPackKey &other) const
    {
        return std::tie(device, is_released, firm_server, version) <
               std::tie(other.device, other.is_released, other.firm_server, other.version);
    }
};
