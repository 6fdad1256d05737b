#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVDeviceWork.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"
#include "ZAVSteps.h"
#include "tagVERSION.h"

#include <QJsonObject>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVControllerCommandSet;
class ZAVDynamicFakePushTable;
class ZAVDynamicTable;
class ZAVGeneralCommandSet;
struct tagDEVICE_ATTRIBUTE;

// The device-described tables of one aircraft: reads them in one chain (unlock, board
// information, table attributes, items and values, template file) with progress and a state
// event, and serves the front end's read, write, reset, book and command by front-end name.
//
// Every front-end operation is answered exactly once, also when its table is missing, the name
// has no booking target or the device is silent. A read is a job of steps (unlock, board,
// attributes, items, template): one end, progress that never goes back and reaches 100 only when
// the tables are ready. A read asked for while the one before is still unlocking is refused (its
// caller's completion still runs, as a failure, after it has returned); one asked for later
// replaces the running read, whose caller then hears of its end. Made with the device's shared
// record, the manager admits each read through the device's work record, and a device that goes
// away ends it. The template files and the name map are read from the template folder
// (ZAVParamNameMap), the template key is the setting "table_template_key".
class ZAV_EXPORT ZAVDynamicTableMgr : public QObject
{
    Q_OBJECT
public:
    using Reply = std::function<void(const QJsonObject &)>;
    using Report = std::function<void(bool, const QJsonObject &)>;

    // Table kinds.
    enum Kind { kParamTable = 0, kPushTable = 1, kCmdTable = 2 };
    // Step codes of a failed read.
    enum Step { kStepUnlock = 0, kStepBoard = 1, kStepAttrs = 2, kStepItems = 3, kStepTemplate = 4 };

    explicit ZAVDynamicTableMgr(const tagDEVICE_ATTRIBUTE &attribute);
    // The same, reading the tables as work admitted for the device while its record lives.
    explicit ZAVDynamicTableMgr(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute);
    ~ZAVDynamicTableMgr() override;

    // done runs once when the read ends, and also when it is refused or given up for a newer one.
    void ReadTables(std::function<void()> done);
    void PushTables();

    void Read(const QJsonObject &request, Reply reply);
    void Write(const QJsonObject &request, Reply reply);
    void Reset(const QJsonObject &request, Reply reply);
    void Book(const QJsonObject &request, Reply reply);
    void Command(const QJsonObject &request, Reply reply);
    void SwitchModule(const QJsonObject &value, Reply reply);

    void CreateTable(int kind);
    void CheckHashMapPreList(const QString &name, Report report);

    void SetReceiver(const MODULE_ID &receiver);
    void SetSender(const MODULE_ID &sender);
    void SetDeviceActive(bool) {}
    void SetNeedUnlock(uint32_t value) { need_unlock_ = value; }

    bool IsReady() const { return ready_; }
    std::shared_ptr<ZAVDynamicTable> Table(int kind) const;
    ZAVDynamicFakePushTable *PolledPushTable() const { return polled_push_table_.get(); }
    const tagVERSION &FirmwareVersion() const { return fw_version_; }
    QString BoardName() const { return board_name_; }
    // The template file the read takes for the current receiver, firmware and board.
    QString TemplateFileName() const;
    // Alive while the manager is: its tables act only while it lives.
    ZAVLifeWatch Watch() const { return life_.Watch(); }

signals:
    void PushData(QJsonObject event);

private:
    struct ReadRun;

    void StartRead(std::function<void(bool ok)> done);
    // The read's steps in order; the step code of each is the error_step_code of its failure.
    std::vector<ZAVSteps::Step> ReadSteps(const std::shared_ptr<ReadRun> &run);
    void UnlockTable(Report report);
    void ReadBoardInfo(Report report);
    // One phase on every table of the read at once: it reports once, when every table has finished
    // it (at once for none), or with the first failure.
    using TablePhase = std::function<void(const std::shared_ptr<ZAVDynamicTable> &, const ZAVLifeWatch &, Report)>;
    void ForEveryTable(const std::shared_ptr<ReadRun> &run, Report report, const TablePhase &start, bool items);
    void ReadTableAttrs(const std::shared_ptr<ReadRun> &run, Report report);
    void ReadTableItems(const std::shared_ptr<ReadRun> &run, Report report);
    void ReadTableFileConfig(const std::shared_ptr<ReadRun> &run, Report report);
    void PushReadProgress(const std::shared_ptr<ReadRun> &run);
    void EndRead(ReadRun *run, ZAVJob::End end);
    void ResetReadState();
    // The request's name checked and translated; answers the failure itself.
    void CheckName(const QJsonObject &request, const Reply &reply, const std::function<void(const QString &)> &then);
    static QJsonObject Failure(QJsonObject object, int step);

    std::shared_ptr<ZAVControllerCommandSet> ctrl_set_;
    std::shared_ptr<ZAVGeneralCommandSet> general_set_;
    std::map<int, std::shared_ptr<ZAVDynamicTable>> tables_;
    std::unique_ptr<ZAVDynamicFakePushTable> polled_push_table_;
    bool ready_ = false;
    tagVERSION fw_version_;
    QString board_name_;
    QJsonObject state_;
    uint8_t last_progress_ = 255;
    uint32_t need_unlock_ = 0;
    uint32_t finished_tables_ = 0;
    MODULE_ID receiver_{3, 0};
    // The device whose work record admits the reads; empty for a manager made without it.
    std::weak_ptr<tagDEVICE_ATTRIBUTE> device_;
    std::shared_ptr<ReadRun> run_;
    ZAVLifeToken life_;
};
