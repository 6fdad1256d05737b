#pragma once
#include "ZAVDynamicTable.h"

struct tagCMD_DETAIL
{
    QString name;
    QString origin_name;
    uint16_t command_id = 0;
};

// The commands the device offers: read from its command table, renamed by template lines of
// kind 2, published under their front-end names and run by name.
class ZAV_EXPORT ZAVDynamicCmdTable : public ZAVDynamicTable
{
    Q_OBJECT
public:
    explicit ZAVDynamicCmdTable(ZAVDynamicTableMgr *mgr);

    void ReadTableAttr(uint16_t tableIndex, Report report) override;
    void ReadItem(Report3 report) override;
    void ParseConfigLine(const QString &line) override;
    void RebuildIndex() override;
    void ToJson(QJsonObject &out) override;
    void Clear() override;

    void RunCommand(const QString &name, Report done);

    const std::map<ZAVItemKey, tagCMD_DETAIL> &Commands() const { return commands_; }

    // Item i of the table is asked with this value minus i.
    static constexpr uint16_t kFirstItemSelector = 0xFFFE;

private:
    std::map<ZAVItemKey, tagCMD_DETAIL> commands_;
};
