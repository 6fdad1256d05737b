#pragma once
#include "ZAVFtpDataExporter1.h"

// The flight-data exporter of the products that pair every flight-controller file with the one
// vision entry of its number, all listed over FTP; vision links are sized by the movie files they
// point to.
class ZAV_EXPORT ZAVFtpDataExporter6 : public ZAVFtpDataExporter1
{
    Q_OBJECT
public:
    explicit ZAVFtpDataExporter6(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporter6() override;

    void GetDataFileList(const QJsonObject &request, Reply reply) override;

protected:
    uint64_t EntrySize(const tagFTP_FILE_INFO &entry) override;
};
