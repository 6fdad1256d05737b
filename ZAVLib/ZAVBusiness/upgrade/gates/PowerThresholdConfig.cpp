/*
 * Reads battery thresholds from an XML file into a map keyed by product type and answers lookups
 * from it. Load walks the document and hands over to ParseProduct at a product start tag; both
 * advance the same reader_, so the outer loop resumes wherever ParseProduct stopped. Lookups read
 * just the map, so a successful Load has to come first.
 */
#include "PowerThresholdConfig.h"

#include <QFile>

PowerThresholdConfig &PowerThresholdConfig::Instance()
{
    static PowerThresholdConfig instance;
    return instance;
}

bool PowerThresholdConfig::Load(const QByteArray &path)
{
    if (path.isEmpty())
        return false;
    if (loaded_)
        return true;
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // A failed earlier load may have left entries, and emplace would keep those over the ones read
    // now.
    entries_.clear();
    reader_.clear();
    reader_.setDevice(&file);
    while (!reader_.atEnd() && !reader_.hasError()) {
        reader_.readNext();
        if (!reader_.isStartElement())
            continue;
        const QString name = reader_.name().toString().trimmed();
        // The root name is not enforced: products count wherever they stand.
        if (name == QLatin1String("product"))
            ParseProduct();
    }
    // Taken before clear(), which resets the error state; clear() also drops the reader's pointer
    // to the local file.
    const bool ok = !reader_.hasError();
    reader_.clear();
    if (ok)
        loaded_ = true;
    return ok;
}

void PowerThresholdConfig::ParseProduct()
{
    if (!reader_.isStartElement() || reader_.name().toString().trimmed() != QLatin1String("product"))
        return;
    ProductPowerThreshold entry;
    const QXmlStreamAttributes attributes = reader_.attributes();
    if (attributes.hasAttribute(QLatin1String("type")))
        entry.product_type = attributes.value(QLatin1String("type")).toString().toUtf8();
    while (!reader_.atEnd()) {
        reader_.readNext();
        if (reader_.hasError() || reader_.isEndElement())
            break;
        if (reader_.name().toString().trimmed() == QLatin1String("product"))
            break;
        if (reader_.isStartElement() && reader_.name().toString().trimmed() == QLatin1String("power_threshold")) {
            reader_.readNext();
            bool ok = false;
            const int value = reader_.text().toString().trimmed().toInt(&ok, 10);
            // Text that is not a decimal number gives 0, while a product without the tag keeps 50.
            entry.power_threshold = ok ? value : 0;
        }
    }
    entries_.emplace(entry.product_type, entry);
}

bool PowerThresholdConfig::Contains(const QByteArray &productType) const
{
    // A product without a type attribute is stored under the empty key, yet is not reported here.
    if (productType.isEmpty() || entries_.empty())
        return false;
    return entries_.count(productType) != 0;
}

ProductPowerThreshold PowerThresholdConfig::GetEntry(const QByteArray &productType) const
{
    const auto it = entries_.find(productType);
    return it != entries_.end() ? it->second : ProductPowerThreshold();
}

void PowerThresholdConfig::Reset()
{
    entries_.clear();
    reader_.clear();
    loaded_ = false;
}
