#pragma once
#include "ZAVExport.h"

#include <QMap>
#include <QString>

// Names of the stages of a firmware upgrade, as the upgraders report them.
class ZAV_EXPORT UpgradeStageNames
{
public:
    static constexpr int kDownload = 0;
    static constexpr int kVerify = 1;
    static constexpr int kTransfer = 2;
    static constexpr int kUpgrade = 3;
    static constexpr int kUnknown = 15;

    static const QMap<int, QString> &Entries();
    // "unknown" for an id without entry.
    static QString NameOf(int id);
};
