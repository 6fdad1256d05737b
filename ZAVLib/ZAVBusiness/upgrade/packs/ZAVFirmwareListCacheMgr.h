#pragma once
#include "ZAVExport.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <map>
#include <vector>

// Pack lists already answered to the front end, per product, and the agent's pack records they
// were built from, so a later request for the product can be answered without asking again.
// Entries never expire and nothing is written to disk. Main thread only.
class ZAV_EXPORT ZAVFirmwareListCacheMgr : public QObject
{
    Q_OBJECT
public:
    static ZAVFirmwareListCacheMgr &Instance();

    bool GetFirmwareList(const QString &product, QJsonObject &out) const;
    bool GetCfgInfoList(const QString &product, std::vector<tagFIRM_PACK_CFG_INFO2> &out) const;
    void SetFirmwareList(const QString &product, const QJsonObject &list);
    void SetCfgInfoList(const QString &product, const std::vector<tagFIRM_PACK_CFG_INFO2> &list);

private:
    ZAVFirmwareListCacheMgr() = default;

    std::map<QString, QJsonObject> firmware_lists_;
    std::map<QString, std::vector<tagFIRM_PACK_CFG_INFO2>> cfg_info_lists_;
};
