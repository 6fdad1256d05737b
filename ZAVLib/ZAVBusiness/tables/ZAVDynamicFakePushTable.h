#pragma once
#include "ZAVDynamicTable.h"
#include "ZAVTimer.h"

#include <QMap>

class ZAVDynamicParamTable;

struct PolledItem
{
    QString param_name;
    uint16_t period = 0;
};

// Bookings served from the parameter table instead of device pushes: every 200 ms (and on every
// pushed record) each booked value is read and sent as the same "data_update" event a pushed
// record gives. The 200 ms timer runs only while something is booked, so an idle device costs no
// wake-ups. The manager books here when the device has no push table; this table counts as
// having items once its parameter table holds one of the values it polls (UpdateItemCount).
// A booking whose last read is still unanswered is not read again, so a slow device is not
// flooded with one read per booking every pass.
class ZAV_EXPORT ZAVDynamicFakePushTable : public ZAVDynamicTable
{
    Q_OBJECT
public:
    static constexpr int64_t kPollMs = 200;

    explicit ZAVDynamicFakePushTable(ZAVDynamicTableMgr *mgr);

    void ReadTableAttr(uint16_t tableIndex, Report report) override;
    void ReadItem(Report3 report) override;
    void ParseConfigLine(const QString &) override {}
    void RebuildIndex() override {}
    void ToJson(QJsonObject &out) override;
    void Clear() override;
    void SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet) override;

    void SetBackend(std::shared_ptr<ZAVDynamicParamTable> backend);
    // Counts the polled values that the parameter table holds (after each read of the tables).
    void UpdateItemCount();

    // Books (period not 0) or unbooks (period 0) the index; answered once.
    void Book(const QString &name, const QString &index, uint16_t period, Report done);

    const std::map<QString, PolledItem> &Booked() const { return booked_; }
    // Whether the poll timer runs (only while something is booked).
    bool Polling() const { return timer_.IsActive(); }
    QString ParamNameOf(const QString &name) const { return aliases_.value(name, name); }

public slots:
    void OnReadTimer();

private:
    // Starts the poll timer when something is booked, stops it when nothing is.
    void ArmPolling();

    std::shared_ptr<ZAVDynamicParamTable> backend_;
    std::map<QString, PolledItem> booked_;
    QMap<QString, QString> aliases_;
    std::map<QString, bool> reading_;
    ZAVTimer timer_;
    QObject *connected_ = nullptr;
};
