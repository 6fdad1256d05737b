/*
 * Turns one version object of the first-generation list into a record and looks up module entries
 * in it. FromJson asks the object for each possible module key instead of walking its keys, and
 * ModuleItem splits the value found there into version and flag. GetFirmCfgInfo then searches the
 * resulting vector, so the pointers it returns last only until the vector is filled again.
 */
#include "tagFIRM_PACK_CFG_INFO1.h"

#include <QStringList>

namespace {

// A module value is "<version>&<number>"; empty fields are dropped, so a missing version leaves
// the item at version 0 and a missing number leaves the flag clear.
FirmModuleVersionItem ModuleItem(uint32_t type, uint32_t index, int kind, const QString &value)
{
    FirmModuleVersionItem item;
    item.module = MODULE_ID(type, index);
    item.kind = kind;
    const QStringList fields = value.split(QLatin1Char('&'), Qt::SkipEmptyParts);
    if (!fields.isEmpty())
        item.version.FromString(fields.at(0), tagVERSION::kDotted4);
    if (fields.size() > 1) {
        bool number = false;
        const uint value100 = fields.at(1).toUInt(&number, 10);
        item.flag = number && value100 == 100;
    }
    return item;
}

} // namespace

void tagFIRM_PACK_CFG_INFO1::FromJson(const QJsonObject &object)
{
    module_versions.clear();
    url = object.value(QStringLiteral("url")).toString();
    // Fields the text lacks read as 0, not as whatever an earlier fill left.
    version = tagVERSION();
    version.FromString(object.value(QStringLiteral("version")).toString(), tagVERSION::kDotted4);
    date = object.value(QStringLiteral("date")).toString();
    release_note = object.value(QStringLiteral("release_note")).toObject();

    static const char *const kSuffixes[] = {"", "_1", "_2"};
    // The loops fix the order of the items, whatever the order of the JSON. Type 1, index 2 gives
    // the stem "m0102" and, for kind 1, the key "m0102_1". Types from 32 and indexes from 8 are
    // never looked up.
    for (uint32_t type = 0; type < 32; ++type) {
        for (uint32_t index = 0; index < 8; ++index) {
            const QString stem = QStringLiteral("m%1%2")
                                     .arg(type, 2, 10, QLatin1Char('0'))
                                     .arg(index, 2, 10, QLatin1Char('0'));
            for (int kind = 0; kind < 3; ++kind) {
                const auto it = object.constFind(stem + QLatin1String(kSuffixes[kind]));
                if (it != object.constEnd())
                    module_versions.push_back(ModuleItem(type, index, kind, it.value().toString()));
            }
        }
    }
}

FirmModuleVersionItem *tagFIRM_PACK_CFG_INFO1::GetFirmCfgInfo(const MODULE_ID &module, int kind)
{
    for (FirmModuleVersionItem &item : module_versions) {
        if (item.module == module && item.kind == kind)
            return &item;
    }
    return nullptr;
}

const FirmModuleVersionItem *tagFIRM_PACK_CFG_INFO1::GetFirmCfgInfo(const MODULE_ID &module, int kind) const
{
    // The cast is only there to share the search, which changes nothing in the record.
    return const_cast<tagFIRM_PACK_CFG_INFO1 *>(this)->GetFirmCfgInfo(module, kind);
}
