#pragma once
#include "MODULE_ID.h"

#include <QString>

#include <cstdint>
#include <map>

// One position of the connected device's payload table, as the sub-device manager fills it: the
// payload's names, how the host reaches it (by host name) and its sub-product type.
struct SubDeviceInfo
{
    // One way the host reaches the payload.
    struct CommInfo
    {
        MODULE_ID host;   // the payload's endpoint as the host addresses it
        MODULE_ID sender; // the endpoint the host sends from
        uint8_t flag = 0;
        QString ipv4;
    };

    QString name;
    QString second_name;
    std::map<QString, CommInfo> comm_infos; // by host name
    int sub_product_type = 0;
};
