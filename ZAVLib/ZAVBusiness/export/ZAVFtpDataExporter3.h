#pragma once
#include "ZAVFtpDataExporter1.h"

class ZAVDiskFileGetter;

// The twin of ZAVFtpDataExporter6 for the products whose flight-controller records are read from
// the controller's disk mounted on the host: those are listed and copied from the local disk,
// everything else goes over FTP.
class ZAV_EXPORT ZAVFtpDataExporter3 : public ZAVFtpDataExporter1
{
    Q_OBJECT
public:
    explicit ZAVFtpDataExporter3(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporter3() override;

    void GetDataFileList(const QJsonObject &request, Reply reply) override;
    // Files are copied from their local path into the pack under their file name; folders are
    // fetched over FTP as the flight-data exporter does.
    void DownloadDataFile(const QJsonObject &request, Reply reply) override;

protected:
    uint64_t EntrySize(const tagFTP_FILE_INFO &entry) override;

private:
    std::shared_ptr<ZAVDiskFileGetter> m_disk;
};
