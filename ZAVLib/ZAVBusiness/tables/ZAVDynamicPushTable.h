#pragma once
#include "IZAVDynamicPushTable.h"
#include "ZAVDynamicTable.h"
#include "value_wrapper.h"

#include <vector>

struct tagPUSH_BIT_FIELD
{
    QString name;
    uint8_t width = 0;
};

struct tagPUSH_FIELD
{
    std::shared_ptr<value_wrapper> value;
    QString name;
    std::vector<tagPUSH_BIT_FIELD> bits;
};

// One record that the device pushes once booked.
struct ZAV_EXPORT tagPUSH_DETAIL
{
    QString name;
    QString origin_name;
    uint16_t push_size = 0;
    std::vector<tagPUSH_FIELD> fields;

    // Reads a template line's words from the record name on (the kind and origin name taken).
    void from_config_str(const QStringList &words, int first);
    int FieldBytes() const;
};

// The records the device pushes on booking: read from the device's push tables, cut into typed
// fields by template lines of kind 1, booked by name, and decoded into "data_update" events.
// Records are taken only from the module the tables were read from, and only when they hold
// exactly their fields (a record shorter than its fields, or longer than the device announced
// and the fields need, is refused whole with a log line).
class ZAV_EXPORT ZAVDynamicPushTable : public ZAVDynamicTable, public IZAVDynamicPushTable
{
    Q_OBJECT
public:
    explicit ZAVDynamicPushTable(ZAVDynamicTableMgr *mgr);

    void ReadTableAttr(uint16_t tableIndex, Report report) override;
    void ReadItem(Report3 report) override;
    void ParseConfigLine(const QString &line) override;
    void RebuildIndex() override;
    void ToJson(QJsonObject &out) override;
    void Clear() override;
    void SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet) override;

    void Book(const QString &name, uint16_t period, std::function<void(bool, const QJsonObject &)> done) override;

    const std::map<ZAVItemKey, tagPUSH_DETAIL> &Details() const { return details_; }

public slots:
    void OnPushBookData(std::vector<char> data);

private:
    void BookOnce(const QString &name, uint16_t period, bool mayUnlock, std::function<void(bool, const QJsonObject &)> done);

    std::map<ZAVItemKey, tagPUSH_DETAIL> details_;
    QObject *connected_ = nullptr;
};
