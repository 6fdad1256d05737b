/*
 * Turns two product lists into settings for the shared export: the device name is looked up in
 * each, one list deciding the endpoints and the other whether files are written loose, with a
 * longer silence period.
 */
#include "ZAVJkqLogExporter.h"

#include "tagDEVICE_ATTRIBUTE.h"

namespace {

bool Holds(const QStringList &products, const QString &name)
{
    // An empty device name matches nothing, even if a list holds an empty entry.
    return !name.isEmpty() && products.contains(name, Qt::CaseSensitive);
}

ZAVJkqFileFetch::Options FetchOptions(bool loose)
{
    ZAVJkqFileFetch::Options options;
    options.reRequestMs = loose ? 2000 : 1000;
    return options;
}

} // namespace

ZAVJkqLogExporter::ZAVJkqLogExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute,
                                     const QStringList &fixedEndpointProducts, const QStringList &looseFileProducts)
    : ZAVJkqLogExportBase(
          attribute, Holds(fixedEndpointProducts, attribute->device_name) ? MODULE_ID(10, 1) : attribute->sender,
          {{Holds(fixedEndpointProducts, attribute->device_name) ? MODULE_ID(14, 0) : attribute->module, QByteArray()}},
          FetchOptions(Holds(looseFileProducts, attribute->device_name)),
          Holds(looseFileProducts, attribute->device_name))
{
}

ZAVJkqLogExporter::~ZAVJkqLogExporter() = default;
