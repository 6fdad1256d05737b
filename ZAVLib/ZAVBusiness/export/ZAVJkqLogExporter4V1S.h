#pragma once
#include "ZAVJkqLogExportBase.h"

// The controller log exporter of the model whose logs lie on two modules: the "/log" listings of
// the first module (2, 5) and of the second (13, 1), both of which must answer, then every listed
// file, first module first, into one export pack compressed into the user's folder. A record is
// named by its module's tag, "/" and the device's name ("nxp/..." and "s1/..."), so a name that
// both modules list gives two records that stay apart when the pack is unpacked.
//
// The request of a file is repeated after every 1200 pushes, as the model expects, and after two
// seconds without data; three such periods in a row end the export as a failure.
class ZAV_EXPORT ZAVJkqLogExporter4V1S : public ZAVJkqLogExportBase
{
    Q_OBJECT
public:
    static constexpr int kPushesPerRequest = 1200;
    static constexpr int64_t kSilenceMs = 2000;

    explicit ZAVJkqLogExporter4V1S(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVJkqLogExporter4V1S() override;
};
