#pragma once
#include "ZAVWireReader.h"

#include <cstdint>

// Records of the charging hub's command set (29, 0x1D), each its own wire image.

// 0x82 request: one work parameter read.
struct zav_arg_get_charger_get_work_param_req
{
    uint8_t type;
    ZAVLeU32 count; // always 1

    static zav_arg_get_charger_get_work_param_req Make(uint8_t type)
    {
        zav_arg_get_charger_get_work_param_req request{};
        request.type = type;
        request.count = 1;
        return request;
    }
};
static_assert(sizeof(zav_arg_get_charger_get_work_param_req) == 5, "wire size");

// 0x81 request: one work parameter written.
struct zav_arg_set_charger_work_param_req
{
    uint8_t type;
    ZAVLeU32 value;
    uint8_t reserved[4];

    static zav_arg_set_charger_work_param_req Make(uint8_t type, uint32_t value)
    {
        zav_arg_set_charger_work_param_req request{};
        request.type = type;
        request.value = value;
        return request;
    }
};
static_assert(sizeof(zav_arg_set_charger_work_param_req) == 9, "wire size");

// 0x82 reply after its return code.
struct zav_arg_get_charger_get_work_param_rsp
{
    ZAVLe<int32_t> value;
    uint8_t bytes4_7[4];
};
static_assert(sizeof(zav_arg_get_charger_get_work_param_rsp) == 8, "wire size");
