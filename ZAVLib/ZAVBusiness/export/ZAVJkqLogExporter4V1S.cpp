/*
 * Sets up the shared export for two modules with fixed addresses, always into a pack.
 */
#include "ZAVJkqLogExporter4V1S.h"

#include "tagDEVICE_ATTRIBUTE.h"

namespace {

ZAVJkqFileFetch::Options FetchOptions()
{
    ZAVJkqFileFetch::Options options;
    options.reRequestMs = ZAVJkqLogExporter4V1S::kSilenceMs;
    // Makes the fetch repeat its request even while pushes keep coming.
    options.pushesPerRequest = ZAVJkqLogExporter4V1S::kPushesPerRequest;
    return options;
}

} // namespace

// The tags keep equal names apart: a.log becomes nxp/a.log or s1/a.log.
ZAVJkqLogExporter4V1S::ZAVJkqLogExporter4V1S(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute)
    : ZAVJkqLogExportBase(attribute, attribute->sender,
                          {{MODULE_ID(2, 5), QByteArrayLiteral("nxp")}, {MODULE_ID(13, 1), QByteArrayLiteral("s1")}},
                          FetchOptions(), false)
{
}

ZAVJkqLogExporter4V1S::~ZAVJkqLogExporter4V1S() = default;
