#pragma once
#include "ZAVJkqLogExportBase.h"

#include <QStringList>

// The controller log exporter over file pushes: every file of the controller's "/log" folder,
// asked one after another of the controller's own module, into one export pack compressed into
// the user's folder, or, for the loose-file products, as plain files into that folder (no pack,
// no compression). The request is repeated after a second of silence (two for the loose-file
// products). The fixed-endpoint products are asked from (10, 1) at (14, 0), the others from the
// record's host endpoint at its module. Both product lists belong to the plug-in that makes the
// exporter; names compare whole, case-sensitive.
class ZAV_EXPORT ZAVJkqLogExporter : public ZAVJkqLogExportBase
{
    Q_OBJECT
public:
    ZAVJkqLogExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, const QStringList &fixedEndpointProducts,
                      const QStringList &looseFileProducts);
    ~ZAVJkqLogExporter() override;
};
