/*
 * Gives a device record its defaults, at construction and again on each Reset. Fields are assigned
 * one by one, not by replacing the whole record, because some must survive; a new field therefore
 * keeps its old value unless it gets a line here.
 */
#include "tagDEVICE_ATTRIBUTE.h"
#include "ZAVDeviceWork.h"

tagDEVICE_ATTRIBUTE::tagDEVICE_ATTRIBUTE()
{
    Reset();
}

void tagDEVICE_ATTRIBUTE::Reset()
{
    product_type = QString();
    product_text = QString();
    hardware_id = QString();
    device_name = QString();
    device_subtype = QString();
    sn = QString();
    production_sn = QString();
    fc_hardware_id = QString();
    image_name = QString();
    upgrade_role = QString();

    version = tagVERSION();
    fc_version = tagVERSION();
    third_version = tagVERSION();

    module = MODULE_ID(0, 0);
    active_module = MODULE_ID(0, 0);
    production_sn_module = MODULE_ID(8, 3);

    is_loader = 0;
    // The busy fields with the admitted work.
    ZAVDeviceWork(this).Forget();
    use_2a_transfer = 0;
    need_upgrade = 0;
    board_flag = 0;
    // Unlike the flags around it, this one defaults to set.
    is_usb3 = 1;
    board_flag2 = 0;
    has_image_name = 0;
    has_nfz_version = 0;
    disk_mode = 0;
    newer_events = 0;

    product_bin_code = 0;
    module_table.clear();
    generation = 0;
    sub_devices.clear();

    m_owner = 0;
}
