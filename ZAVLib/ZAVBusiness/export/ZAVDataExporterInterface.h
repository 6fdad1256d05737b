#pragma once
#include "ZAVExport.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

struct tagDEVICE_ATTRIBUTE;

// The common face of every device data exporter. The file-export view turns each front-end
// command into one of these operations, hands over the request and a reply callback, and relays
// PushData to its socket. Every operation answers its reply once; progress of long downloads goes
// out as events through PushData.
//
// Replies: {"ERROR": "success", ...} or {"ERROR": "failure", "ERROR_STEP_CODE": n, ...} (n the
// failed step, from 1; with the failing step's own error members). An operation this exporter
// does not support answers {"ERROR": "FAILURE", "ERROR_MESSAGE": ...}.
class ZAV_EXPORT ZAVDataExporterInterface : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;

    // The device object owns the record and shares it.
    explicit ZAVDataExporterInterface(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    ~ZAVDataExporterInterface() override;

    virtual const QString &GetSavePath();
    virtual void SetPackMark(const uint8_t &mark);
    virtual void SetOptionFlag(uint8_t flag);
    virtual void GetDataFileList(const QJsonObject &request, Reply reply) = 0;
    virtual void DownloadDataFile(const QJsonObject &request, Reply reply) = 0;
    virtual void CompressDataFile(Reply reply) = 0;
    virtual void FilterLogList(const QJsonObject &request, Reply reply) = 0;
    virtual void ExportDataFiles(const QJsonObject &request, Reply reply) = 0;
    virtual void Format(const QJsonObject &request, Reply reply) = 0;
    virtual void LeaveFilePage(Reply reply);
    virtual void GetLogList(const QJsonObject &request, Reply reply) = 0;
    virtual void ExportLogList(const QJsonObject &request, Reply reply) = 0;
    virtual void ExportSpecifiedLogList(const QJsonObject &request, Reply reply) = 0;
    virtual void ExportAllLog(const QJsonObject &request, Reply reply) = 0;
    virtual void GetModuleList(const QJsonObject &request, Reply reply);
    virtual void ExportModules(const QJsonObject &request, Reply reply);
    virtual void ReservedRequest(const QJsonObject &request, Reply reply);
    virtual void IsFitLogExport(Reply reply);
    virtual void EnterFilePage(std::function<void(bool)> entered);
    virtual void SwitchFilePage(bool enter, std::function<void(const bool &)> done);

    uint8_t PackMark() const { return m_packMark; }
    uint8_t OptionFlag() const { return m_optionFlag; }

    // The answer of an operation this exporter does not support.
    static QJsonObject Unsupported(const char *operation);

signals:
    void PushData(QJsonObject data);

protected:
    std::shared_ptr<tagDEVICE_ATTRIBUTE> m_attribute;
    uint8_t m_optionFlag = 0;
    uint8_t m_packMark = 0xA0;
    QString m_packName;   // the pack being filled; empty when none
    QString m_savePath;   // the local folder of the current or last export, ending in "/"
    QString m_thirdText;
};
