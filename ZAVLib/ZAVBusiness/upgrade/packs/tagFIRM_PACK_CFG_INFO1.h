#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "tagVERSION.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// One module's version as a first-generation version list announces it.
struct FirmModuleVersionItem
{
    // The version-list key names three kinds of image per module: "mTTII", "mTTII_1", "mTTII_2".
    enum Kind { kMain = 0, kKind1 = 1, kKind2 = 2 };

    MODULE_ID module{0, 0};
    tagVERSION version;
    int kind = kMain;
    // The number after the "&" of the key's value equals 100.
    bool flag = false;
};

// One module image cut out of a firmware big package.
struct FirmModuleData
{
    QByteArray data;
    int kind = 0;
    MODULE_ID module{0, 0};
    QByteArray digest; // 16 bytes, the module's own digest (the entry's second one)
    bool encrypted = false;
};

// One version of a product in the first-generation version list, and the module images of its
// big package once that has been downloaded and checked.
struct ZAV_EXPORT tagFIRM_PACK_CFG_INFO1
{
    tagVERSION version; // format 1, "01.02.03.04"
    QString date;
    QString url; // the version's big package
    QJsonObject release_note;
    std::vector<FirmModuleVersionItem> module_versions;
    std::vector<FirmModuleData> module_firmwares;

    // Fills the record from one version object of the list. Module items come ordered by device
    // type, then device index, then kind; the module firmwares are left as they are.
    void FromJson(const QJsonObject &object);
    // The first module item of that endpoint and kind; null when there is none.
    FirmModuleVersionItem *GetFirmCfgInfo(const MODULE_ID &module, int kind);
    const FirmModuleVersionItem *GetFirmCfgInfo(const MODULE_ID &module, int kind) const;
};
