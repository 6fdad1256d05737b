#pragma once
#include "ZAVCommonLogModule.h"
#include "ZAVExport.h"
#include "ZAVGeneralFileListFetcher.h"

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <memory>

// Reads a device's log-export configuration: the boots it describes, each with its own log files
// and the files that belong to no boot, the hosts that store them and the compression of each
// module. The file is device input: an element of the wrong shape is logged and skipped, never
// fatal, and the result is never null (empty when nothing usable arrived). Keeps no state.
class ZAV_EXPORT ZAVCommonLogConfigParser : public QObject, public ZAVLogConfigReader
{
    Q_OBJECT
public:
    // Marks a log file that names no host at all.
    static constexpr const char *kUnknownAddr = "UNKONW";

    explicit ZAVCommonLogConfigParser(QObject *parent = nullptr);

    std::shared_ptr<ZAVCommonLogInfoList> FromConfigFile(const QString &path) override;
    std::shared_ptr<ZAVCommonLogInfoList> NewList() override;
    bool IsEmpty(const ZAVCommonLogInfoList &list) override { return list.isEmpty(); }

    std::shared_ptr<ZAVCommonLogInfoList> FromConfigString(const QString &text);
    // The problem reports of a boot as the front end shows them; text that is no JSON array comes
    // back unchanged.
    QString descriptioon_formater(const QString &text);
    static QString format_description_list(const QJsonArray &list);
};
