#pragma once
#include "IProductConfig.h"
#include "ZAVExport.h"
#include <QList>
#include <QString>
#include <map>
#include <memory>

// The table of product configurations, keyed by product name (case-sensitive, in QString order).
// It is built once per process on first use and only read afterwards, from any thread. Device
// identification stores the configuration it finds in the device attribute; everything else
// reads it from there.
class ZAV_EXPORT ProductConfigRegistry
{
public:
    static ProductConfigRegistry &Instance();

    // The configuration registered under exactly this name; for any other name a new default
    // configuration of its own, which the registry does not keep.
    std::shared_ptr<IProductConfig> Find(const QString &productName) const;

    // Identities of the products of one category, listed under each requested id they carry,
    // in id order; products in key order within an id. Ids no product carries are left out.
    std::map<int32_t, QList<IProductConfig::ProductIdentity>> SelectByCategory(
        int32_t category, const QList<int32_t> &ids) const;

    ProductConfigRegistry(const ProductConfigRegistry &) = delete;
    ProductConfigRegistry &operator=(const ProductConfigRegistry &) = delete;

private:
    ProductConfigRegistry();

    std::map<QString, std::shared_ptr<IProductConfig>> m_configs;
};
