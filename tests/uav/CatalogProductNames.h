#pragma once
// Invented product names for the module catalogue's settings, set for one test and put back
// after it. No real product name is needed: the catalogue only compares names with its settings.
#include "ZAVKeyOverrides.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace uavtest {

class CatalogProductNames
{
public:
    CatalogProductNames() = default;
    CatalogProductNames(const CatalogProductNames &) = delete;
    CatalogProductNames &operator=(const CatalogProductNames &) = delete;

    void Selector(int number, const QString &names) { Set(QStringLiteral("uav_catalog_selector_%1").arg(number), names); }
    void Variant(const char *which, const QString &names)
    {
        Set(QStringLiteral("uav_catalog_variant_%1").arg(QLatin1String(which)), names);
    }
    void Clear() { m_overrides = std::make_unique<zavtest::KeyOverrides>(); }

    // The names the catalogue tests share: each product below reaches the selectors and variants
    // its name is set in, and no other.
    void Standard()
    {
        Selector(2, QStringLiteral("Heron Field"));
        Selector(3, QStringLiteral("Tern One|Tern Two|Tern Three|Tern Four|Tern Five|Tern Six"));
        Variant("3a", QStringLiteral("Tern One|Tern Stray"));
        Variant("3b", QStringLiteral("Tern Two|Tern Three"));
        Variant("3c", QStringLiteral("Tern Four"));
        Variant("3d", QStringLiteral("Tern Five"));
        Variant("3e", QStringLiteral("Tern Four"));
        Selector(5, QStringLiteral("Lark"));
        Selector(11, QStringLiteral("Crane Wide|Crane Narrow"));
        Variant("11a", QStringLiteral("Crane Wide"));
        Selector(12, QStringLiteral("Ibis|Ibis Plus"));
        Variant("12a", QStringLiteral("Ibis Plus"));
        Selector(18, QStringLiteral("Wren|Osprey"));
        Selector(25, QStringLiteral("Petrel|Gannet"));
        Selector(26, QStringLiteral("Petrel"));
        Selector(48, QStringLiteral("Osprey"));
        Selector(50, QStringLiteral("Plover"));
        Selector(57, QStringLiteral("Magpie"));
        Selector(58, QStringLiteral("Swift A"));
        Selector(59, QStringLiteral("Swift B"));
        Selector(71, QStringLiteral("Gannet"));
    }

private:
    void Set(const QString &key, const QString &names)
    {
        // An empty override would mean "no override"; a lone separator names no product.
        m_overrides->Set(key, names.isEmpty() ? QByteArray("|") : names.toUtf8());
    }

    std::unique_ptr<zavtest::KeyOverrides> m_overrides = std::make_unique<zavtest::KeyOverrides>();
};

} // namespace uavtest
