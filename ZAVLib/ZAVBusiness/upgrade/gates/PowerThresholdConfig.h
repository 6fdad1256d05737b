#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <map>

// One product's entry of "config.xml": the battery percentage below which its upgrade is refused.
struct ZAV_EXPORT ProductPowerThreshold
{
    QByteArray product_type;
    int power_threshold = 50;
};

// The reader of "config.xml" in the application folder: per-product battery thresholds.
//
//   <zav_velmar>
//     <product type="name as the device reports it"><power_threshold>30</power_threshold></product>
//   </zav_velmar>
//
// One reader per process, loaded at most once: the first successful load fills it, later loads
// answer true without reading again, and a failed load is tried again by the next caller.
// Used on the main thread (only its creation is thread-safe).
class ZAV_EXPORT PowerThresholdConfig
{
public:
    static PowerThresholdConfig &Instance();

    // Reads the file; false for an empty path, a file that cannot be opened or an XML error
    // (entries read before the error stay but the caller does not consult them).
    bool Load(const QByteArray &path);
    bool Contains(const QByteArray &productType) const;
    // The stored entry, or an empty type with threshold 50.
    ProductPowerThreshold GetEntry(const QByteArray &productType) const;

    bool IsLoaded() const { return loaded_; }
    // Forgets everything read (tests load files of their own).
    void Reset();

private:
    PowerThresholdConfig() = default;
    // The reader stands on a "product" start element. Only a "power_threshold" start tag before
    // the first end tag inside it counts; the first entry of a type stays.
    void ParseProduct();

    std::map<QByteArray, ProductPowerThreshold> entries_;
    QXmlStreamReader reader_;
    bool loaded_ = false;
};
