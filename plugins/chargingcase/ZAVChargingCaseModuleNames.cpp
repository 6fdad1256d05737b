// The charging cases' built-in module tables: which modules of a case, hub or station the upgrade
// features ask for versions and serial numbers, by product, for products whose configuration lists
// none.
#include "ZAVChargingCaseDevice.h"

#include "ZAVChargingCaseProducts.h"
#include "ZAVDeviceInfoEnumerator.h"

#include "MODULE_ID.h"

#include <vector>

namespace {

using Row = ZAVChargingCaseProducts::Row;

// The pair of type and index is what identifies a module; the name is only its label. Only the
// pointer to the name is stored, so it has to be a string literal or something else that lives as
// long as the table.
struct Module
{
    const char *name; // empty: the device type's own name
    uint32_t type;
    uint32_t index;
};
using Modules = std::vector<Module>;

// Appends the eight battery cells (23, 0) to (23, 7) to the given modules, which keep their place
// in front: SetA has 1 + 8 = 9 modules, SetD 2 + 8 = 10. The loop limit and the name array must be
// changed together.
Modules Cells(Modules head)
{
    for (uint32_t i = 0; i < 8; ++i) {
        static const char *const kCells[] = {"CBattery0", "CBattery1", "CBattery2", "CBattery3",
                                             "CBattery4", "CBattery5", "CBattery6", "CBattery7"};
        head.push_back({kCells[i], 23, i});
    }
    return head;
}

const Modules &SetA()
{
    static const Modules set = Cells({{"charger", 5, 7}});
    return set;
}

// The order matters here: SetC takes all but the last row by position, so "sdc_agent" has to stay
// last. A module added behind it would be the one missing from SetC, which would then keep
// "sdc_agent".
const Modules &SetB()
{
    static const Modules set{{"center_board", 11, 5}, {"bms", 11, 0},         {"inverter_ac", 11, 7},
                             {"inverter_dc", 11, 6},  {"paralleling_box", 12, 1}, {"sdc1_agent", 13, 1},
                             {"sdc2_agent", 13, 2},   {"ext_bms_agent", 23, 0}, {"wifi_agent", 7, 0},
                             {"sdc_agent", 11, 1}};
    return set;
}

// Set B without its last row.
const Modules &SetC()
{
    static const Modules set(SetB().begin(), SetB().end() - 1);
    return set;
}

const Modules &SetD()
{
    static const Modules set = Cells({{"Charger Master", 5, 7}, {"Charger Slave", 5, 6}});
    return set;
}

// The same ten modules as SetB in another order. The order is kept when the modules are handed to
// the enumerator.
const Modules &SetE()
{
    static const Modules set{{"center_board", 11, 5}, {"bms", 11, 0},         {"inverter_ac", 11, 7},
                             {"inverter_dc", 11, 6},  {"wifi_agent", 7, 0},   {"sdc_agent", 11, 1},
                             {"paralleling_box", 12, 1}, {"sdc1_agent", 13, 1}, {"sdc2_agent", 13, 2},
                             {"ext_bms_agent", 23, 0}};
    return set;
}

// Holds its own copy of the list, so rows given the same set do not depend on each other.
struct Entry
{
    Row row;
    Modules modules;
};

// In the order the rows are tested.
const std::vector<Entry> &Table()
{
    static const Modules chargerMaster{{"Charger Master", 5, 7}};
    static const Modules charger{{"charger", 5, 7}};
    // The same label can stand for different modules: "battery" is (11, 2) here but (11, 0) in the
    // list below. In the same way, the two charger lists above name one module, (5, 7),
    // differently.
    static const Modules battery{{"battery", 11, 2}};
    static const Modules voltra{{"voltra", 11, 5}, {"battery", 11, 0}};
    // Built once, on first use. A product row without an entry here leaves the enumerator's list
    // untouched, so a new row needs its entry unless its configuration lists the modules.
    static const std::vector<Entry> table{
        {Row::Kw70, {{"", 11, 0}, {"", 23, 2}}},
        {Row::Uy107, {{"", 11, 7}}},
        {Row::Zi121, SetD()},
        {Row::Fo128, chargerMaster},
        {Row::Fo121, battery},
        {Row::Fo163, battery},
        {Row::Fo170, battery},
        {Row::Fo184, charger},
        {Row::Fo191, charger},
        {Row::Fo149, SetA()},
        {Row::Ky107, voltra},
        {Row::Ky128, SetC()},
        {Row::Ky114, SetC()},
        {Row::Ky121, SetB()},
        {Row::Ug1000, SetE()},
        {Row::Ky100, voltra},
        {Row::Fo156, chargerMaster},
        {Row::Fo177, charger},
        {Row::HubC, chargerMaster},
        {Row::HubB, chargerMaster},
        {Row::Fo114, {{"bat_mcu", 11, 2}}},
        {Row::HubA, chargerMaster},
        {Row::Fo142, battery},
        {Row::Ln100, {{"cboard", 5, 6}, {"esc", 12, 0}}},
    };
    return table;
}

} // namespace

void ZAVChargingCaseDevice::InitModuleNames(ZAVDeviceInfoEnumerator &enumerator, const QString &deviceName)
{
    // The search does not stop at the first match. If two rows are set to the same device name,
    // the later entry replaces the list of the earlier one.
    for (const Entry &entry : Table()) {
        if (!ZAVChargingCaseProducts::Is(deviceName, entry.row))
            continue;
        // Cleared only after a match, so an unknown name keeps the modules already there, and a
        // second match does not add to the first.
        enumerator.ClearModules();
        for (const Module &module : entry.modules)
            enumerator.AddModule(MODULE_ID(module.type, module.index), QString::fromLatin1(module.name));
    }
}
