#pragma once
#include "ZAVDataExporterInterface.h"
#include "ZAVDirMounter.h"

#include <functional>
#include <memory>

class ZAVFtpFileGetter;

// The base of the exporters that fetch files from the device's own FTP server: an FTP client with
// host, port and account, and a directory mounter that puts the device into file mode and out
// again. The account is never logged.
class ZAV_EXPORT ZAVFtpDataExporter : public ZAVDataExporterInterface
{
    Q_OBJECT
public:
    // Makes the device-command mounters (kinds 1 and 3) for a device; installed by the layer that
    // owns the device command sets. Returns null for a kind it does not make.
    using MounterFactory =
        std::function<std::shared_ptr<ZAVDirMounter>(int kind, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)>;
    static void SetMounterFactory(MounterFactory factory);

    explicit ZAVFtpDataExporter(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVFtpDataExporter() override;

    void SetHost(const QString &host);
    void SetPort(int port);
    void SetUserAndPassword(const QString &user, const QString &password);
    // 0 none, 1 flight-data mode of the flight controller, 3 the device's FTP switch; any other
    // kind (or one no factory makes) leaves the empty mounter and a warning in the log.
    void SetDirMounter(int kind);

    const std::shared_ptr<ZAVDirMounter> &DirMounter() const { return m_mounter; }
    const std::shared_ptr<ZAVFtpFileGetter> &FileGetter() const { return m_getter; }
    const QString &Host() const { return m_host; }
    uint32_t Port() const { return m_port; }

protected:
    std::shared_ptr<ZAVDirMounter> m_mounter;
    std::shared_ptr<ZAVFtpFileGetter> m_getter;
    QString m_host;
    uint32_t m_port = 21;
    QString m_user;
    QString m_password;
};
