#pragma once
#include "ZAVFtpDataExporter1.h"

// The flight-data exporter of the product line that also records perception, navigation, gimbal
// and RTK data. "type" 0 lists vision records with the flight-controller files, 1 perception
// records with them; any other kind is listed on its own, one entry per group.
class ZAV_EXPORT ZAVFtpDataExporter2 : public ZAVFtpDataExporter1
{
    Q_OBJECT
public:
    explicit ZAVFtpDataExporter2(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporter2() override;

    void GetDataFileList(const QJsonObject &request, Reply reply) override;

protected:
    // The list of one kind: navigation record folders (kind 2), gimbal files (3) or RTK files
    // (any other kind), newest left out, newest first.
    QJsonObject MakeKindList(uint8_t kind);
};
