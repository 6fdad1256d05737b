/*
 * Serves bookings by reading parameters. Book translates a name through aliases_, checks it
 * against the backend table and files it under the caller's index; a pass of OnReadTimer then
 * reads the booked entries and emits their values as events. booked_ decides what is read and
 * whether the timer runs, while reading_ marks reads in flight. The backend has to be set and
 * indexed before booking, since a name it does not hold is refused.
 */
#include "ZAVDynamicFakePushTable.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVDynamicParamTable.h"
#include "ZAVLogger.h"

ZAVDynamicFakePushTable::ZAVDynamicFakePushTable(ZAVDynamicTableMgr *mgr) : ZAVDynamicTable(mgr), timer_(this)
{
    // For imu 1 and axis x this maps imu_acc_x_01 to imu1_acc_x, imu_gyro_x_01 to imu1_gyro_x and
    // imu_m_x_01 to imu1_mx, the last without an underscore before the axis. With the two status
    // names that gives 11 aliases per imu, 33 in all.
    for (int imu = 0; imu < 3; ++imu) {
        const QString n = QString::number(imu);
        const QString suffix = QStringLiteral("_0") + n;
        const QString param = QStringLiteral("imu") + n;
        aliases_.insert(param + QStringLiteral("_status"), param + QStringLiteral("_cali_status_state"));
        aliases_.insert(param + QStringLiteral("_cali_progress"), param + QStringLiteral("_cali_status_cali_cnt"));
        for (const char *axis : {"x", "y", "z"}) {
            const QString a = QLatin1String(axis);
            aliases_.insert(QStringLiteral("imu_acc_") + a + suffix, param + QStringLiteral("_acc_") + a);
            aliases_.insert(QStringLiteral("imu_gyro_") + a + suffix, param + QStringLiteral("_gyro_") + a);
            aliases_.insert(QStringLiteral("imu_m_") + a + suffix, param + QStringLiteral("_m") + a);
        }
    }
}

void ZAVDynamicFakePushTable::ArmPolling()
{
    // Polled only while something is booked: a table nobody books from costs no wake-ups.
    if (booked_.empty()) {
        timer_.Stop();
        return;
    }
    // A running timer is left alone, so a further booking does not start the current wait again.
    if (!timer_.IsActive()) {
        const ZAVLifeWatch watch = Watch();
        timer_.StartRepeating(kPollMs, watch.Guard([this]() { OnReadTimer(); }));
    }
}

// No device table is asked, so the answer is given before the call returns.
void ZAVDynamicFakePushTable::ReadTableAttr(uint16_t, Report report)
{
    if (!HasManager())
        return;
    report(true, QJsonObject());
}

void ZAVDynamicFakePushTable::ReadItem(Report3 report)
{
    if (!HasManager())
        return;
    report(true, 0, QJsonObject());
}

void ZAVDynamicFakePushTable::ToJson(QJsonObject &out)
{
    out.insert("PUSH", QJsonObject());
}

void ZAVDynamicFakePushTable::Clear()
{
    // Emptied before ArmPolling, which stops the timer only when nothing is booked.
    booked_.clear();
    ArmPolling();
    ZAVDynamicTable::Clear();
}

void ZAVDynamicFakePushTable::SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet)
{
    // Qt keeps duplicate connections, so connecting the same set again would start two passes for
    // one pushed record.
    if (cmdSet && cmdSet.get() != connected_) {
        connect(cmdSet.get(), &ZAVControllerCommandSet::PushBookData, this, &ZAVDynamicFakePushTable::OnReadTimer);
        connected_ = cmdSet.get();
    }
    ZAVDynamicTable::SetCommandSet(std::move(cmdSet));
}

void ZAVDynamicFakePushTable::SetBackend(std::shared_ptr<ZAVDynamicParamTable> backend)
{
    backend_ = std::move(backend);
    reading_.clear();
    UpdateItemCount();
}

// Counts aliases only. A parameter that has no alias can still be booked under its own name but
// does not show up in this count.
void ZAVDynamicFakePushTable::UpdateItemCount()
{
    total_items_ = 0;
    if (!backend_)
        return;
    for (const QString &param : aliases_)
        if (backend_->HasItem(param))
            ++total_items_;
}

void ZAVDynamicFakePushTable::Book(const QString &name, const QString &index, uint16_t period, Report done)
{
    if (!HasManager())
        return;
    const QString param = ParamNameOf(name);
    // Unbooking goes by index alone and comes before the existence check, so it succeeds even for
    // an index that was never booked.
    if (period == 0) {
        booked_.erase(index);
        ArmPolling();
        done(true, QJsonObject());
        return;
    }
    if (backend_ && backend_->HasItem(param)) {
        booked_.emplace(index, PolledItem{param, period});    // a booked index keeps its first entry
        ArmPolling();
        done(true, QJsonObject());
        return;
    }
    ZAV_LOG(Error) << QStringLiteral("book %1(%2), but not exist").arg(name, param);
    done(false, FrontNoSuchItem());
}

void ZAVDynamicFakePushTable::OnReadTimer()
{
    if (!HasManager())
        return;
    if (!backend_) {
        ZAV_LOG(Error) << "backend table is null";
        return;
    }
    const ZAVLifeWatch watch = Watch();
    for (const auto &kv : booked_) {
        // Copied because the answer may arrive after the booking, and the key it refers to, has
        // been erased.
        const QString index = kv.first;
        if (reading_[index])
            continue;
        // Set before the read, which can answer within the call. Set afterwards, it would
        // overwrite the callback's false and the index would not be read again.
        reading_[index] = true;
        backend_->Read(kv.second.param_name, watch.Guard([this, index](bool ok, const QJsonObject &result) {
            reading_[index] = false;
            if (ok) {
                Emit(QJsonObject{{"EVENT", "data_update"}, {"INDEX", index}, {"VALUE", result.value("value")},
                                 {"ERROR", "success"}});
                return;
            }
            // Starts from the backend's error object, so its error codes reach the listener next
            // to the event fields.
            QJsonObject event = result;
            event.insert("EVENT", "data_update");
            event.insert("INDEX", index);
            event.insert("ERROR", "failure");
            event.insert("ERROR_STEP_CODE", 2);
            Emit(event);
        }));
    }
}
