#include "ZAVUavDevice.h"

#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVUavCatalogLists.h"
#include "ZAVUavSettings.h"

namespace {

// The group number that one list gives all its ESCs, so that they take one image together.
constexpr int32_t kEscGroup = 1002;

void AppendEntries(ZAVDeviceInfoEnumerator &enumerator, uavcatalog::Span<uavcatalog::Entry> entries)
{
    for (const uavcatalog::Entry &e : entries) {
        tagMODULE_INFO &record = enumerator.AddModule(MODULE_ID(e.type, e.index), QString::fromUtf8(e.name));
        if (e.tries != 0) {
            record.tries = e.tries;
            record.timeoutMs = e.timeoutMs;
        }
        if (e.marks & uavcatalog::kSerial)
            record.versionOnly = false;
        if (e.marks & uavcatalog::kStrings)
            record.queryStrings = true;
        if (e.marks & uavcatalog::kConnected)
            record.connected = true;
        if (e.marks & uavcatalog::kChained)
            record.followsPrevious = true;
        if (e.marks & uavcatalog::kGroup1002)
            record.order = kEscGroup;
    }
}

} // namespace

void ZAVUavDevice::BuildModuleCatalog(ZAVDeviceInfoEnumerator &enumerator, const QString &productName)
{
    // No early stop: a product held by several selectors gets each of their lists in turn (a list
    // that clears first drops what the earlier ones added).
    for (const uavcatalog::Selector &selector : uavcatalog::Selectors()) {
        if (!ZAVUavSettings::Contains(selector.setting, productName))
            continue;
        const uavcatalog::List *list = uavcatalog::ListAt(selector.list);
        if (!list)
            continue;
        if (list->clearFirst)
            enumerator.ClearModules();
        AppendEntries(enumerator, list->entries);
        for (const uavcatalog::Variant &variant : uavcatalog::Variants())
            if (variant.list == selector.list && ZAVUavSettings::Contains(variant.setting, productName))
                AppendEntries(enumerator, variant.entries);
    }
}
