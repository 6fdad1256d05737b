#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVFtpDataExporter1.h"

#include <QString>
#include <QStringList>

// The data exporter of the controllers whose data comes from their own FTP server: a whole data
// kind exported into one pack (file mode entered, a fresh FTP session, the kind's folder listed
// and sized, every file fetched, the pack compressed into the user's folder), as its base does,
// admitted as one export of the device through its work record: a second export while one runs
// is refused with one answer, and the device going away ends the running one, answered once.
//
// The old-firmware product (a name the plug-in gives) below firmware 01.00.0400 keeps two files
// of old firmware out: the first entry of every "1860_state" folder, and the four log files
// ("upgrade00.log", "fatal.log", "netdev.log", "usb_monitor_hub.log") of a kind's own folder,
// which still count in the sized total.
class ZAV_EXPORT ZAVFtpDataExporter7 : public ZAVFtpDataExporter1
{
    Q_OBJECT
public:
    static constexpr uint32_t kNewFirmware = 0x01000190; // 01.00.0400

    ZAVFtpDataExporter7(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, const QString &oldFirmwareProduct);
    ~ZAVFtpDataExporter7() override;

    void ExportDataFiles(const QJsonObject &request, Reply reply) override;

    // The entries of a list without the four old-firmware log files, in order.
    static FileList FilterLogFiles(const FileList &list);
    bool IsOldFirmware() const;

protected:
    void OnFolderListed(tagFTP_FILE_INFO &folder) override;
    QStringList SkippedNames(uint8_t kind) const override;

private:
    // The running export's answer, once: it ends the export's admission.
    void Answer(const QJsonObject &answer);
    static QJsonObject Failure(const QString &why);

    QString m_oldFirmwareProduct;
    Reply m_pending;
    ZAVDeviceWork::Ticket m_ticket = 0;
    ZAVLifeToken m_run;
};
