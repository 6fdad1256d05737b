// The controllers' built-in module tables: which modules of a controller the upgrade features ask
// for versions and serial numbers, by product, for products whose configuration lists none.
#include "ZAVRcDevice.h"

#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVRcSettings.h"

#include "MODULE_ID.h"

#include <vector>

namespace {

// One module to ask for. The type and index together form the MODULE_ID; the name is only the
// label passed along with it. The same label can stand for different modules: "Soc" is (6, 5) in
// set i but (2, 5) in set r.
struct Row
{
    const char *name;
    uint32_t type;
    uint32_t index;
};

// Ties a list of product names, held in a setting, to the rows those products share. Supporting
// another product with the same modules therefore needs a change to the setting, not to this
// table.
struct RowSet
{
    const char *setting; // the product names of the set
    std::vector<Row> rows;
};

// In the order the rows are added and later asked. Set S asks (26, 4) twice, under two names.
const std::vector<RowSet> &RowSets()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. The order of the sets matters too, since the search stops at the first one that
    // lists the product.
    static const std::vector<RowSet> sets{
        {"rc_module_names_a", {{"RC_MCU", 6, 0}, {"RC_P1", 13, 1}, {"RC_CP", 14, 7}}},
        {"rc_module_names_b",
         {{"MCU", 6, 0}, {"MCU LCD", 6, 4}, {"1860", 13, 1}, {"DEC DISPLAY", 13, 0}, {"ZAV WIRELESS", 14, 7},
          {"FLAT_ANTENNA", 6, 6}, {"GPS", 6, 3}}},
        {"rc_module_names_c", {{"MCU", 6, 0}, {"VORNEL", 13, 1}}},
        {"rc_module_names_d", {{"RC MCU", 6, 0}, {"dorvask", 13, 1}}},
        {"rc_module_names_e", {{"rc_wifi", 27, 0}, {"rc_mcu", 6, 0}}},
        {"rc_module_names_f",
         {{"Vornel GND", 13, 2}, {"RC MCU", 6, 0}, {"Ext Board", 6, 1}, {"RK3399 Sys", 2, 5}, {"Charger Master", 5, 7},
          {"Charger Slave", 5, 6}, {"CBattery0", 23, 0}, {"CBattery1", 23, 1}, {"CBattery2", 23, 2},
          {"CBattery3", 23, 3}, {"CBattery4", 23, 4}, {"CBattery5", 23, 5}, {"CBattery6", 23, 6},
          {"CBattery7", 23, 7}}},
        {"rc_module_names_g", {{"QCS8250", 2, 5}, {"Vornel", 13, 1}, {"RC_MCU", 6, 0}}},
        {"rc_module_names_h", {{"RC_MCU", 6, 0}, {"Dorvask", 13, 1}, {"sys_app", 2, 5}}},
        {"rc_module_names_i", {{"Soc", 6, 5}, {"Mcu", 6, 0}, {"ve_gnd", 13, 1}, {"vt_gnd", 14, 0}}},
        {"rc_module_names_j", {{"MCU", 6, 0}, {"GFSK", 7, 4}}},
        {"rc_module_names_k", {{"3399 SYS", 2, 5}, {"VORNEL GND", 13, 1}, {"RC MCU", 6, 0}}},
        {"rc_module_names_l", {{"SYS_RC", 2, 5}, {"MCU", 6, 0}, {"EB", 6, 1}, {"SYS_SDR_GND", 14, 1}}},
        {"rc_module_names_m",
         {{"vornel", 13, 1}, {"rk3399", 2, 5}, {"lpc1549", 6, 0}, {"KU100 MCU1", 22, 3}, {"KU100 MCU2", 22, 4},
          {"KU100 MCU3", 22, 5}, {"KU100 MCU4", 22, 6}, {"steer gear 1", 30, 0}, {"steer gear 2", 30, 1},
          {"steer gear 3", 30, 2}, {"steer gear 4", 30, 3}, {"RTK", 26, 7}, {"RTK_BASE", 26, 4}}},
        {"rc_module_names_n",
         {{"rk3399", 2, 5}, {"code_mcu1", 22, 3}, {"charger_mcu2", 22, 4}, {"rain_mcu3", 22, 5}, {"tec_mcu4", 22, 6},
          {"vornel", 13, 1}, {"rtk_base", 26, 4}, {"bluetooth", 30, 0}, {"fpv_in", 30, 1}, {"fpv_out", 30, 2}}},
        {"rc_module_names_o", {{"hdvt_gnd", 13, 1}, {"mcu", 6, 0}}},
        {"rc_module_names_p", {{"dorvask2", 13, 1}, {"mcu", 6, 0}}},
        {"rc_module_names_q", {{"E2", 13, 2}, {"vornel", 16, 2}, {"FC", 3, 6}, {"Focus", 6, 1}}},
        {"rc_module_names_r", {{"Soc", 2, 5}, {"MCU", 6, 0}, {"SDR", 14, 0}, {"APP", 2, 4}}},
        {"rc_module_names_s",
         {{"vision1", 13, 0}, {"core mcu", 22, 3}, {"charger mcu", 22, 4}, {"weather mcu", 22, 5}, {"982", 26, 4},
          {"V1_RTK", 25, 6}, {"fpv_in", 30, 1}, {"fpv_out", 30, 2}, {"rtk_base", 26, 4}, {"BT_MCU", 22, 6}}},
    };
    return sets;
}

} // namespace

// Walks the sets in order and adds the rows of the first whose setting lists the product. A
// product listed under "rc_module_names_c", for example, gets "MCU" as (6, 0) and then "VORNEL" as
// (13, 1). An empty product name matches no set, so nothing is added.
void ZAVRcDevice::InitModuleNames(ZAVDeviceInfoEnumerator &enumerator, const QString &productName)
{
    for (const RowSet &set : RowSets()) {
        // Reads the setting afresh for each set tried. A name entered in two settings gets only
        // the earlier set's rows: listed under both b and o, it gets the seven rows of b and none
        // of o.
        if (!ZAVRcSettings::Contains(set.setting, productName))
            continue;
        for (const Row &row : set.rows)
            enumerator.AddModule(MODULE_ID(row.type, row.index), QString::fromLatin1(row.name));
        // Each product leads to exactly one row set.
        return;
    }
}
