// The aircraft plug-in as a deployment that supplies its product's parameter tables builds it:
// the enciphered templates and name map of the product, which the release takes from its
// resources, come from the "tables" folder beside the service the test put them in.
#include "ZAVParamNameMap.h"

#include <QCoreApplication>

namespace {

// Set while the service loads the plug-in, before any device (and its table manager) exists.
const bool kTablesFolder = [] {
    ZAVParamNameMap::SetTemplateFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/tables/"));
    return true;
}();

} // namespace
