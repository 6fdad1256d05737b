/*
 * Creates the device's tables, reads them in one job of five steps and serves the front end's
 * requests on them. Switching the module replaces the tables, points the command sets at the new
 * receiver and starts a read; when it ends, EndRead settles ready_ or state_, and PushTables
 * publishes the result. A request arrives with the front end's name, which is checked and
 * translated to the name the tables know before the table is asked; the answer goes back under the
 * front end's name. Callbacks that touch the manager are guarded by life_ or by the job's watch,
 * as device answers may outlive either.
 */
#include "ZAVDynamicTableMgr.h"

#include "ZAVAes.h"
#include "ZAVClock.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVDynamicCmdTable.h"
#include "ZAVDynamicFakePushTable.h"
#include "ZAVDynamicParamTable.h"
#include "ZAVDynamicPushTable.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVJob.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVParamNameMap.h"
#include "ZAVTimer.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QFile>
#include <QTextStream>

#include <cstring>

namespace {

// The board information: the version word of the receiver, then its attribute text.
constexpr int kVersionTries = 9;
constexpr int kVersionTimeoutMs = 150;

// The same codes as for an unknown item, so the front end sees a missing table and a missing item
// alike.
QJsonObject TableMissing()
{
    return QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 9}};
}

uint32_t Packed(const char *text)
{
    tagVERSION v;
    v.FromString(QString::fromLatin1(text), tagVERSION::kDotted4);
    return v.packed;
}

} // namespace

// One read of the tables: its admission, its caller's completion, the tables it reads, the step
// it stands at (that of its failure when it failed) and its job, declared last so that a read
// destroyed with its manager ends while the rest still stands.
struct ZAVDynamicTableMgr::ReadRun
{
    // 0 means that no admission is held.
    ZAVDeviceWork::Ticket ticket = 0;
    std::function<void(bool)> done;
    // Shared copies taken at the start: a module switch empties tables_, but the tables of this
    // read stay until it lets go of them.
    std::vector<std::shared_ptr<ZAVDynamicTable>> tables;
    // Starts as the unlock step, so StartRead sees a read as being started even before its first
    // step has run.
    int step = kStepUnlock;
    QJsonObject error;
    int64_t startMs = 0;
    std::unique_ptr<ZAVJob> job;

    bool IsRunning() const { return job && job->IsRunning(); }
};

ZAVDynamicTableMgr::ZAVDynamicTableMgr(const tagDEVICE_ATTRIBUTE &attribute)
{
    // Ties both command sets to the life of the manager.
    const ZAVCommandBase::Hook hook = life_.Watch().Hook();
    ctrl_set_ = std::make_shared<ZAVControllerCommandSet>(attribute.sender, receiver_, attribute.cmd_io, hook);
    general_set_ = std::make_shared<ZAVGeneralCommandSet>(attribute.sender, receiver_, attribute.cmd_io, hook);
    polled_push_table_ = std::make_unique<ZAVDynamicFakePushTable>(this);
    ZAVParamNameMap::Instance().Load();
    ResetReadState();
}

ZAVDynamicTableMgr::ZAVDynamicTableMgr(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
    : ZAVDynamicTableMgr(*attribute)
{
    // Without this device record a read runs with no admission, and nothing tells it that the
    // device has gone.
    device_ = attribute;
}

ZAVDynamicTableMgr::~ZAVDynamicTableMgr()
{
    // Has to come before the job is dropped: with the life revoked, the job's end callback returns
    // the admission but no longer calls EndRead on a manager being destroyed.
    life_.Revoke();
    // A read under way ends here, and its admission with it, whoever still holds its steps.
    if (run_)
        run_->job.reset();
}

std::shared_ptr<ZAVDynamicTable> ZAVDynamicTableMgr::Table(int kind) const
{
    const auto it = tables_.find(kind);
    return it == tables_.end() ? nullptr : it->second;
}

// A table of the same kind is replaced; an unknown kind changes nothing.
void ZAVDynamicTableMgr::CreateTable(int kind)
{
    std::shared_ptr<ZAVDynamicTable> table;
    switch (kind) {
    case kParamTable: {
        auto param = std::make_shared<ZAVDynamicParamTable>(this);
        // The polled push table works on the parameter table, so it must be given the new one
        // whenever that is replaced.
        polled_push_table_->SetBackend(param);
        table = param;
        break;
    }
    case kPushTable: table = std::make_shared<ZAVDynamicPushTable>(this); break;
    case kCmdTable: table = std::make_shared<ZAVDynamicCmdTable>(this); break;
    default: return;
    }
    tables_[kind] = table;
    table->SetCommandSet(ctrl_set_);
}

void ZAVDynamicTableMgr::SetReceiver(const MODULE_ID &receiver)
{
    // Kept here as well as in the command sets, because TemplateFileName chooses by the receiver's
    // type.
    receiver_ = receiver;
    ctrl_set_->SetReceiver(receiver);
    general_set_->SetReceiver(receiver);
}

void ZAVDynamicTableMgr::SetSender(const MODULE_ID &sender)
{
    ctrl_set_->SetSender(sender);
    general_set_->SetSender(sender);
}

// Runs in the board step and not at StartRead, so while a new read is still unlocking the previous
// result stands.
void ZAVDynamicTableMgr::ResetReadState()
{
    ready_ = false;
    fw_version_ = tagVERSION();
    board_name_.clear();
    // 255 lies outside the percentages 0 to 100, so it cannot be mistaken for progress made.
    last_progress_ = 255;
}

// --- the read chain --------------------------------------------------------------------------

void ZAVDynamicTableMgr::ReadTables(std::function<void()> done)
{
    // The outcome is dropped: done is called for a read that succeeded, failed or was given up.
    StartRead([done](bool) {
        if (done)
            done();
    });
}

// What happens depends on the read under way. While that one is still unlocking, the new request
// is refused; in a later step the old read is cancelled and the new one takes its place. In each
// case the caller's done is told how its own request ended.
void ZAVDynamicTableMgr::StartRead(std::function<void(bool)> done)
{
    if (run_ && run_->IsRunning() && run_->step == kStepUnlock) {
        // Refused while the previous start is still unlocking; the caller still hears of it,
        // after it has returned.
        ZAV_LOG(Info) << "read tables refused: a read is being started";
        ZAVTimerService::Instance().Schedule(0, this, life_.Watch(), [done]() { done(false); });
        return;
    }
    // run_ still holds the old read here, which its end callback needs: through it EndRead tells
    // the old caller false.
    if (run_ && run_->IsRunning())
        run_->job->Cancel(0, QStringLiteral("superseded by a newer read"));

    auto run = std::make_shared<ReadRun>();
    run->done = std::move(done);
    for (const auto &kv : tables_)
        run->tables.push_back(kv.second);
    // A plain pointer, because the run owns the job: a shared pointer inside the job's own
    // callback would form a cycle that keeps both alive.
    ReadRun *raw = run.get();
    const ZAVLifeWatch life = life_.Watch();
    const std::weak_ptr<tagDEVICE_ATTRIBUTE> device = device_;
    run->job = std::make_unique<ZAVJob>(
        this,
        [this, life, raw, device](const ZAVJob::Result &result) {
            // The admission is returned before the manager's life is tested, so it is given back
            // even when the manager is gone. The device is reached through a weak pointer, as it
            // may have gone too.
            const std::shared_ptr<tagDEVICE_ATTRIBUTE> record = device.lock();
            if (record && raw->ticket)
                ZAVDeviceWork(record.get()).End(raw->ticket);
            raw->ticket = 0;
            if (life)
                EndRead(raw, result.end);
        },
        life.Guard([this](int percent) {
            last_progress_ = uint8_t(percent);
            emit PushData(QJsonObject{{"EVENT", "sync_progress"}, {"PROGRESS", percent}});
            ZAV_LOGGER(Info).print_r("%3d%%", percent);
        }));
    run_ = run;
    // A device that goes away ends the read; its caller hears of it as of a read given up.
    if (const std::shared_ptr<tagDEVICE_ATTRIBUTE> record = device_.lock()) {
        const std::weak_ptr<ReadRun> weak = run;
        run->ticket = ZAVDeviceWork(record.get()).Admit(ZAVDeviceWork::Kind::TableRead, life.Guard([weak](ZAVJob::End) {
            if (const std::shared_ptr<ReadRun> r = weak.lock()) {
                // Zeroed before the job is ended, so the job's end callback does not hand the same
                // ticket back again.
                r->ticket = 0;
                if (r->IsRunning())
                    r->job->DeviceGone();
            }
        }));
    }
    // Started last, when run_, the ticket and the callbacks are in place, since a step may answer
    // at once.
    ZAVSteps::RunJob(*run->job, ReadSteps(run), this, [raw](const ZAVSteps::Outcome &outcome) {
        if (!outcome.Succeeded())
            raw->error = outcome.detail;
    });
}

std::vector<ZAVSteps::Step> ZAVDynamicTableMgr::ReadSteps(const std::shared_ptr<ReadRun> &run)
{
    // Each step reports once; a failure ends the read with the step's code and its error object.
    const auto step = [run](int code, std::function<void(Report)> begin) {
        return ZAVSteps::Step{code, [run, code, begin](ZAVSteps::Next next) {
            // Noted before the step begins, so that a failure inside it is reported with the right
            // step code.
            run->step = code;
            begin([next](bool ok, const QJsonObject &error) {
                next(ok ? ZAVSteps::Answer::Ok() : ZAVSteps::Answer::Fail(0, QString(), error));
            });
        }};
    };
    // Each step feeds the next ones. The unlock comes before any table request, the version and
    // board name choose the template file, the attributes tell how many items to ask for, and
    // template lines can only be matched to items already read.
    return {
        step(kStepUnlock, [this](Report report) {
            // A need_unlock_ of 0 stands for no unlock, and the step passes without a request.
            if (need_unlock_ != 0)
                UnlockTable(report);
            else
                report(true, QJsonObject());
        }),
        step(kStepBoard, [this, run](Report report) {
            ResetReadState();
            // Taken after the unlock, so the logged duration leaves that step out.
            run->startMs = ZAVClock::Current()->MonotonicMs();
            ReadBoardInfo(report);
        }),
        step(kStepAttrs, [this, run](Report report) { ReadTableAttrs(run, report); }),
        step(kStepItems, [this, run](Report report) { ReadTableItems(run, report); }),
        step(kStepTemplate, [this, run](Report report) { ReadTableFileConfig(run, report); }),
    };
}

void ZAVDynamicTableMgr::EndRead(ReadRun *run, ZAVJob::End how)
{
    if (how == ZAVJob::End::Success) {
        // Set before done is called and before PushTables, as both the answer of SwitchModule and
        // the choice of event depend on it.
        ready_ = true;
        ZAV_LOG(Info) << "dyn_mgr read, TIME: " << ZAVClock::Current()->MonotonicMs() - run->startMs << "(ms).";
        polled_push_table_->UpdateItemCount();
    } else if (how == ZAVJob::End::Failure) {
        // Adds the step to the error object of the step that failed. A refusal with code 12 gives
        // error_type_code 1, error_sub_code 12, the step's code and status 2.
        QJsonObject value = run->error;
        value.insert("error_step_code", run->step);
        value.insert("status", 2);
        state_ = QJsonObject{{"EVENT", "push_parameter_table_status"}, {"VALUE", value}};
    } else {
        // Given up for a newer read (that read reports the tables), or its device is gone.
        if (run->done)
            run->done(false);
        return;
    }
    // The caller hears the outcome first, then the event goes out.
    if (run->done)
        run->done(how == ZAVJob::End::Success);
    PushTables();
}

// Sends need_unlock_, where the tables' own unlock sends 0. These callbacks use nothing but the
// report, so they need no guard of their own. A timeout is told from a refusal by its code 0.
void ZAVDynamicTableMgr::UnlockTable(Report report)
{
    Callbacks<int> cb;
    cb.success = [report](const int &) { report(true, QJsonObject()); };
    cb.failure = [report](int code, const int *) {
        ZAV_LOG(Error) << QStringLiteral("UnlockTable failed!!! Error Code: %1").arg(code);
        report(false, ZAVDynamicTable::DeviceError(code));
    };
    cb.timeout = [report]() {
        ZAV_LOG(Error) << "UnlockTable timeout!!!";
        report(false, ZAVDynamicTable::DeviceError(0));
    };
    ctrl_set_->UnlockTable(need_unlock_, cb);
}

// Two requests in a row: the attribute is asked for only when the version has arrived, and a
// failure of either fails the step.
void ZAVDynamicTableMgr::ReadBoardInfo(Report report)
{
    const ZAVLifeWatch life = life_.Watch();
    Callbacks<tagDEVICE_VERSION_INFO> version;
    version.success = life.Guard([this, report, life](const tagDEVICE_VERSION_INFO &info) {
        fw_version_.FromNumber(info.appVersion.Value(), tagVERSION::kDotted4);
        Callbacks<std::vector<char>> attribute;
        attribute.success = life.Guard([this, report](const std::vector<char> &bytes) {
            // An empty attribute leaves the board name blank and still counts as success;
            // TemplateFileName then goes by type and version alone.
            if (!bytes.empty()) {
                // The board name is the second word up to a bar: "HW01 UK1000|A 2" gives "uk1000".
                // Lower case is needed because TemplateFileName compares with a lower-case name.
                QString text = QString::fromLatin1(bytes.data(), int(strnlen(bytes.data(), bytes.size()))).toLower();
                QTextStream words(&text);
                QString first, second, third;
                words >> first >> second >> third;
                const int bar = second.indexOf(QLatin1Char('|'));
                board_name_ = bar < 0 ? second : second.left(bar);
            }
            report(true, QJsonObject());
        });
        attribute.failure = [report](int code, const std::vector<char> *) {
            ZAV_LOG(Error) << QStringLiteral("GetDeviceAttribute failed!!! Error Code: %1").arg(code);
            report(false, ZAVDynamicTable::DeviceError(code));
        };
        attribute.timeout = [report]() {
            ZAV_LOG(Error) << "GetDeviceAttribute timeout!!!";
            report(false, ZAVDynamicTable::DeviceError(0));
        };
        general_set_->GetDeviceAttribute(attribute);
    });
    version.failure = [report](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG(Error) << QStringLiteral("GetDeviceVersion failed!!! Error Code: %1").arg(code);
        report(false, ZAVDynamicTable::DeviceError(code));
    };
    version.timeout = [report]() {
        ZAV_LOG(Error) << "GetDeviceVersion timeout!!!";
        report(false, ZAVDynamicTable::DeviceError(0));
    };
    general_set_->GetDeviceVersion(version, kVersionTries, kVersionTimeoutMs);
}

// Starts the phase on all tables without waiting between them and reports success when the last
// has finished. A table that fails is reported at once and never counted, so the count cannot
// reach n afterwards and no success can follow. The counter is shared by both phases, hence the
// reset at the start.
void ZAVDynamicTableMgr::ForEveryTable(const std::shared_ptr<ReadRun> &run, Report report, const TablePhase &start,
                                       bool items)
{
    finished_tables_ = 0;
    const uint32_t n = uint32_t(run->tables.size());
    // Without tables no callback would ever come, and the read would hang in this step.
    if (n == 0) {
        report(true, QJsonObject());
        return;
    }
    const ZAVLifeWatch jobWatch = run->job->Watch();
    for (const auto &table : run->tables) {
        // n was fixed before the loop: a table with no items finishes inside start, and must not
        // end the step while others have yet to begin. The job's watch drops reports that come
        // after the read has ended.
        start(table, jobWatch, jobWatch.Guard([this, report, n, items](bool ok, const QJsonObject &error) {
            if (!ok) {
                report(false, error);
                return;
            }
            ++finished_tables_;
            if (items)
                ZAV_LOG(Info) << "read " << finished_tables_ << " table item";
            if (finished_tables_ != n)
                return;
            if (items)
                ZAV_LOG(Info) << "start read table file config";
            report(true, QJsonObject());
        }));
    }
}

void ZAVDynamicTableMgr::ReadTableAttrs(const std::shared_ptr<ReadRun> &run, Report report)
{
    ForEveryTable(run, std::move(report), [](const std::shared_ptr<ZAVDynamicTable> &table, const ZAVLifeWatch &,
                                             Report finished) {
        // Clear makes answers to the table's previous read void before the first new request goes
        // out. Only index 0 is asked for here; the table goes on to the others itself.
        table->Clear();
        table->ReadTableAttr(0, finished);
    }, false);
}

void ZAVDynamicTableMgr::ReadTableItems(const std::shared_ptr<ReadRun> &run, Report report)
{
    // A table reports its items through ticks of progress, a failure (-1) or its end.
    ForEveryTable(run, std::move(report), [this, run](const std::shared_ptr<ZAVDynamicTable> &table,
                                                      const ZAVLifeWatch &watch, Report finished) {
        // The code separates the two cases that come with ok false: (false, 40, {}) is a tick at
        // 40 percent, (false, -1, error) ends the step.
        table->ReadItem(watch.Guard([this, run, finished](bool ok, int code, const QJsonObject &result) {
            if (ok)
                finished(true, QJsonObject());
            else if (code == -1)
                finished(false, result);
            else
                PushReadProgress(run);
        }));
    }, true);
}

void ZAVDynamicTableMgr::PushReadProgress(const std::shared_ptr<ReadRun> &run)
{
    // Progress is counted over all tables together and not averaged: 30 of 100 items in one and 10
    // of 300 in another make 40 of 400. The totals are complete by now, because the attribute step
    // has ended for each table.
    uint64_t done = 0;
    uint64_t total = 0;
    for (const auto &table : run->tables) {
        done += table->DoneItems();
        total += table->TotalItems();
    }
    run->job->Progress(done, total);
}

QString ZAVDynamicTableMgr::TemplateFileName() const
{
    QString name = QStringLiteral("Template.cfg");
    if (receiver_.type == 3) {
        if (fw_version_.packed >= Packed("3.2.7.0"))
            name = QStringLiteral("Template v3.2.7.0.cfg");
        if (fw_version_.packed >= Packed("3.2.14.0"))
            name = QStringLiteral("Template v3.2.14.0.cfg");
    }
    if (board_name_ == QLatin1String("uk1000"))
        name = QStringLiteral("Template uk1000.cfg");
    return name;
}

void ZAVDynamicTableMgr::ReadTableFileConfig(const std::shared_ptr<ReadRun> &run, Report report)
{
    const QString name = TemplateFileName();
    ZAV_LOG(Info) << "open file: " << name;
    QFile file(ZAVParamNameMap::DataFilePath(name));
    // A file that cannot be opened and one that cannot be deciphered give the same error; the log
    // tells them apart.
    const QJsonObject missing{{"error_type_code", 4}, {"error_sub_code", 2}};
    if (!file.open(QIODevice::ReadOnly)) {
        ZAV_LOG(Warning) << "template file not found: " << file.fileName();
        report(false, missing);
        return;
    }
    ZAV_LOG(Info) << "load from file: " << name;
    const QByteArray enciphered = file.readAll();
    QByteArray plain = AesContextDecryptWithTextKey(enciphered, QString::fromUtf8(ZAVKeyStore::Key("table_template_key")));
    // No text from a file that has bytes means the deciphering failed. An empty file is not
    // refused here and simply brings no lines.
    if (plain.isEmpty() && !enciphered.isEmpty()) {
        ZAV_LOG(Error) << "template file " << name << " cannot be deciphered";
        report(false, missing);
        return;
    }
    QTextStream lines(&plain, QIODevice::ReadOnly);
    const std::vector<std::shared_ptr<ZAVDynamicTable>> &tables = run->tables;
    while (!lines.atEnd()) {
        const QString line = lines.readLine();
        // Every line is offered to each table, which picks out its own; the push table, for one,
        // takes lines whose first word is 1.
        for (const auto &table : tables)
            table->ParseConfigLine(line);
    }
    // After the last line, because any line may still rename an item.
    for (const auto &table : tables)
        table->RebuildIndex();
    report(true, QJsonObject());
}

// Sends the stored failure while no read has succeeded since the last reset, otherwise one event
// to which each table adds its own part, such as "PUSH".
void ZAVDynamicTableMgr::PushTables()
{
    if (!ready_) {
        emit PushData(state_);
        return;
    }
    QJsonObject tables{{"EVENT", "initial_ready"}};
    for (const auto &kv : tables_)
        kv.second->ToJson(tables);
    emit PushData(tables);
}

// --- front-end operations --------------------------------------------------------------------

QJsonObject ZAVDynamicTableMgr::Failure(QJsonObject object, int step)
{
    // CheckName gives step 1 for a refused name; failures of the table operations it leads to
    // carry step 2.
    object.insert("ERROR", "failure");
    object.insert("ERROR_STEP_CODE", step);
    return object;
}

// Accepts a name that the map knows and whose limit level is 0, and passes on its old alias, the
// name the tables use. An unknown and a restricted name get the same error. The report is called
// before this returns, which CheckName relies on.
void ZAVDynamicTableMgr::CheckHashMapPreList(const QString &name, Report report)
{
    const ZAVParamNameMap &map = ZAVParamNameMap::Instance();
    const QJsonObject refused{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}};
    if (!map.HasHashName(name)) {
        ZAV_LOG(Info) << "not has param Name";
        report(false, refused);
        return;
    }
    const NameMapEntry entry = map.EntryByHashName(name);
    if (entry.limit_level != 0) {
        ZAV_LOG(Info) << "has param Name but level == 1";
        report(false, refused);
        return;
    }
    report(true, QJsonObject{{"name", entry.old_alias}});
}

void ZAVDynamicTableMgr::CheckName(const QJsonObject &request, const Reply &reply,
                                   const std::function<void(const QString &)> &then)
{
    // Captures by reference, which holds only because the report is called within this call. If
    // the check ever answered later, reply and then would be dangling.
    CheckHashMapPreList(request.value("index").toString(), [&](bool ok, const QJsonObject &result) {
        if (!ok) {
            reply(Failure(result, 1));
            return;
        }
        then(result.value("name").toString());
    });
}

void ZAVDynamicTableMgr::Read(const QJsonObject &request, Reply reply)
{
    const QString index = request.value("index").toString();
    CheckName(request, reply, [this, index, reply](const QString &name) {
        // Null both when there is no such table and when it is of another class. The table is
        // looked up for each request, since a module switch may have replaced it.
        auto table = std::dynamic_pointer_cast<ZAVDynamicParamTable>(Table(kParamTable));
        if (!table) {
            reply(Failure(TableMissing(), 2));
            return;
        }
        table->Read(name, [index, reply](bool ok, const QJsonObject &result) {
            if (ok)
                reply(QJsonObject{{"INDEX", index}, {"VALUE", result.value("value")}, {"ERROR", "success"}});
            else
                reply(Failure(result, 2));
        });
    });
}

void ZAVDynamicTableMgr::Write(const QJsonObject &request, Reply reply)
{
    const QString index = request.value("index").toString();
    // The value as a decimal text the parameter converts; a text that is no number is sent as
    // nothing, which the parameter refuses.
    const QJsonValue raw = request.value("value");
    QString text;
    if (raw.isDouble()) {
        // Twenty digits keep a double exact and whole numbers plain: 1000000 stays "1000000",
        // where the default of six digits would give "1e+06".
        text = QString::number(raw.toDouble(), 'g', 20);
    } else if (raw.isString()) {
        // " 12 " is sent as "12", while "abc" leaves the text empty.
        bool ok = false;
        const double v = raw.toString().trimmed().toDouble(&ok);
        if (ok)
            text = QString::number(v, 'g', 20);
    }
    const ZAVLifeWatch life = life_.Watch();
    CheckName(request, reply, [this, index, text, reply, life](const QString &name) {
        auto table = std::dynamic_pointer_cast<ZAVDynamicParamTable>(Table(kParamTable));
        if (!table) {
            reply(Failure(TableMissing(), 2));
            return;
        }
        table->Write(name, text, [this, index, reply, life](bool ok, const QJsonObject &result) {
            if (ok)
                reply(QJsonObject{{"INDEX", index}, {"VALUE", result.value("value")}, {"ERROR", "success"}});
            else
                reply(Failure(result, 2));
            // A write that failed may still bring a value, and then the front end is told of it as
            // well. The life is tested after the reply because the reply may itself have ended the
            // manager; the reply needs no manager, the event does.
            if (life && result.contains("value"))
                emit PushData(QJsonObject{{"EVENT", "data_update"}, {"INDEX", index}, {"VALUE", result.value("value")}});
        });
    });
}

void ZAVDynamicTableMgr::Reset(const QJsonObject &request, Reply reply)
{
    const QString index = request.value("index").toString();
    const ZAVLifeWatch life = life_.Watch();
    CheckName(request, reply, [this, index, reply, life](const QString &name) {
        auto table = std::dynamic_pointer_cast<ZAVDynamicParamTable>(Table(kParamTable));
        if (!table) {
            reply(Failure(TableMissing(), 2));
            return;
        }
        table->Reset(name, [this, index, reply, life](bool ok, const QJsonObject &result) {
            if (!ok) {
                reply(Failure(result, 2));
                return;
            }
            // Unlike a write, a reset sends the event only when it succeeded.
            reply(QJsonObject{{"INDEX", index}, {"VALUE", result.value("value")}, {"ERROR", "success"}});
            if (life)
                emit PushData(QJsonObject{{"EVENT", "data_update"}, {"INDEX", index}, {"VALUE", result.value("value")}});
        });
    });
}

void ZAVDynamicTableMgr::Book(const QJsonObject &request, Reply reply)
{
    const QString index = request.value("index").toString();
    const int period = request.value("period").toInt();
    const auto answer = [reply](bool ok, const QJsonObject &result) {
        reply(ok ? QJsonObject{{"ERROR", "success"}} : Failure(result, 2));
    };
    CheckHashMapPreList(index, [this, index, period, reply, answer](bool ok, const QJsonObject &result) {
        if (!ok) {
            reply(Failure(result, 1));
            return;
        }
        const QString name = result.value("name").toString();
        auto push = std::dynamic_pointer_cast<ZAVDynamicPushTable>(Table(kPushTable));
        if (!push) {
            reply(Failure(result, 1));
            return;
        }
        // A device that announced push items books them itself. If it announced none, the booking
        // goes to the polled table over the parameters, which also gets the front end's name.
        if (push->TotalItems() != 0) {
            static_cast<IZAVDynamicPushTable *>(push.get())->Book(name, uint16_t(period), answer);
            return;
        }
        if (polled_push_table_->TotalItems() != 0) {
            polled_push_table_->Book(name, index, uint16_t(period & 0xFFFF), answer);
            return;
        }
        // Neither the device nor the parameter table has anything to book.
        reply(Failure(TableMissing(), 2));
    });
}

void ZAVDynamicTableMgr::Command(const QJsonObject &request, Reply reply)
{
    CheckName(request, reply, [this, reply](const QString &name) {
        auto table = std::dynamic_pointer_cast<ZAVDynamicCmdTable>(Table(kCmdTable));
        if (!table) {
            reply(Failure(TableMissing(), 2));
            return;
        }
        // A command has no value to return, so success is the bare word and no event follows.
        table->RunCommand(name, [reply](bool ok, const QJsonObject &result) {
            reply(ok ? QJsonObject{{"ERROR", "success"}} : Failure(result, 2));
        });
    });
}

void ZAVDynamicTableMgr::SwitchModule(const QJsonObject &value, Reply reply)
{
    const int moduleIndex = value.value("module_index").toInt(0);
    const QJsonValue type = value.value("module_type");
    // The type may come as text or as a number; text that is no number gives 0.
    const int moduleType = type.isString() ? type.toString().toInt(nullptr, 10) : type.toInt(0);
    // Drops the manager's hold on the old tables. A read under way keeps its own copies, and
    // front-end operations keep their table until they are answered.
    tables_.clear();
    need_unlock_ = 0;
    CreateTable(kParamTable);
    // Only modules of type 3 get a push table.
    if (moduleType == 3)
        CreateTable(kPushTable);
    CreateTable(kCmdTable);
    // The new tables share the command sets, so the receiver has to be set before the read sends
    // its first request.
    SetReceiver(MODULE_ID(uint32_t(moduleType), uint32_t(moduleIndex)));
    const QJsonValue seq = value.value("SEQ");
    // The answer comes when the read has ended, with SEQ returned as it was received so that the
    // caller can match it to its request.
    StartRead([this, seq, reply](bool ok) {
        reply(QJsonObject{{"SEQ", seq}, {"ERROR", ok && ready_ ? "SUCCESS" : "FAILURE"}});
    });
}
