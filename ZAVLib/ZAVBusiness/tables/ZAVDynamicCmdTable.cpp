/*
 * Keeps the commands a device announces and runs them by name. The table attribute gives the item
 * count, the item replies fill commands_, template lines may rename entries, and RebuildIndex
 * turns the resulting names into the lookup that RunCommand uses. That order matters: a command is
 * not found under its new name until the index has been rebuilt.
 */
#include "ZAVDynamicCmdTable.h"

#include "ByteCursor.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVParamNameMap.h"

#include <QJsonArray>

#include <cstring>

namespace {

// Device code for an item that counts as done although it adds no command.
constexpr int kSkipItem = 14;
constexpr int kLocked = 12;
constexpr int kItemHeader = 2;
// Item selectors count down from 0xFFFE and must stay clear of the ids the device runs.
constexpr uint32_t kMaxCommands = 0x8000;

} // namespace

ZAVDynamicCmdTable::ZAVDynamicCmdTable(ZAVDynamicTableMgr *mgr) : ZAVDynamicTable(mgr) {}

void ZAVDynamicCmdTable::Clear()
{
    commands_.clear();
    ZAVDynamicTable::Clear();
}

// There is one command table, so the index argument is ignored and an accepted answer is stored as
// table 0.
void ZAVDynamicCmdTable::ReadTableAttr(uint16_t, Report report)
{
    if (!HasManager())
        return;
    Callbacks<tagCONFIG_COMMAND_TABLE_ATTRIBUTE> cb;
    const ZAVLifeWatch watch = ReadWatch();
    cb.success = watch.Guard([this, report](const tagCONFIG_COMMAND_TABLE_ATTRIBUTE &a) {
        tagTABLE_ATTR attr{0, a.itemCount.Value(), a.tableHash.Value()};
        // With 0x8000 items the last index is 0x7FFF, so the selectors sent by ReadItem run from
        // 0xFFFE down to 0x7FFF. A larger count would push them further down into the command ids.
        if (attr.item_count > kMaxCommands) {
            ZAV_LOG(Error) << "GetConfigCommandTableAttribute refused: " << attr.item_count << " items";
            report(false, MalformedAnswer());
            return;
        }
        table_attrs_.push_back(attr);
        total_items_ = attr.item_count;
        ZAV_LOG(Info) << QStringLiteral("Cmd Table Size: %1, Hash: %2")
                             .arg(attr.item_count, 5)
                             .arg(attr.hash, 8, 16, QLatin1Char('0'));
        report(true, QJsonObject());
    });
    cb.failure = watch.Guard([report](int code, const tagCONFIG_COMMAND_TABLE_ATTRIBUTE *record) {
        // Code 0 without a record means that a reply came but could not be decoded, which is
        // answered differently from an error the device reports.
        if (code == 0 && !record) {
            ZAV_LOG(Error) << "GetConfigCommandTableAttribute reply too short, refused";
            report(false, MalformedAnswer());
            return;
        }
        ZAV_LOG(Info) << QStringLiteral("GetConfigCommandTableAttribute failed!!! Error Code: %1").arg(code);
        report(false, DeviceError(code));
    });
    // A silent device has not described its commands: the read fails rather than going on
    // with an empty command list as if it had.
    cb.timeout = watch.Guard([report]() {
        ZAV_LOG(Error) << "GetConfigCommandTableAttribute timeout!!!";
        report(false, DeviceError(0));
    });
    cmd_set_->GetConfigCommandTableAttribute(cb);
}

void ZAVDynamicCmdTable::ReadItem(Report3 report)
{
    if (!HasManager())
        return;
    const ZAVLifeWatch watch = ReadWatch();
    RequestEveryItem(report, [&](uint16_t tableIndex, uint32_t i) {
        Callbacks<std::vector<char>> cb;
        cb.success = watch.Guard([this, report](const std::vector<char> &reply) {
            ByteCursor cur(reply.data(), reply.size());
            uint16_t id = 0;
            if (!cur.ReadU16(id)) {
                ZAV_LOG(Error) << "GetConfigCommandTableItemAttribute reply of " << int(reply.size())
                               << " bytes refused";
                report(false, -1, MalformedAnswer());
                return;
            }
            const QString name = ItemNameAfter(reply, kItemHeader);
            // Keyed by the id from the reply, not by the position asked for. Two replies with the
            // same id leave one entry, holding the later name.
            tagCMD_DETAIL &d = commands_[ZAVItemKey{0, id}];
            d.name = name;
            // Stays as the device sent it, because template lines look commands up by this name
            // while the other one may change.
            d.origin_name = name;
            d.command_id = id;
            ItemDone(report);
        });
        cb.failure = watch.Guard([this, report](int code, const std::vector<char> *) {
            if (code == kSkipItem) {
                ItemDone(report);
                return;
            }
            ZAV_LOG(Error) << QStringLiteral("GetConfigCommandTableItemAttribute failed!!! Error Code: %1").arg(code);
            report(false, -1, DeviceError(code));
            // The read has already been reported as failed; the outcome of the unlock is ignored
            // and this handler does not ask for the item again.
            if (code == kLocked)
                UnlockTable([](bool, const QJsonObject &) {});
        });
        cb.timeout = watch.Guard([report]() {
            ZAV_LOG(Error) << "GetConfigCommandTableItemAttribute timeout!!!";
            report(false, -1, DeviceError(0));
        });
        cmd_set_->GetConfigCommandTableItemAttribute(uint16_t(kFirstItemSelector - i), cb);
    });
}

// Applies one template line. The words 2, a, b rename the command that the device calls a to b;
// without a third word the name stays.
void ZAVDynamicCmdTable::ParseConfigLine(const QString &line)
{
    const QStringList words = LineWords(line);
    if (words.isEmpty())
        return;
    // Built when the first line arrives and commands exist. It maps the device's names, so renames
    // made by earlier lines do not make it stale.
    if (origin_index_.empty() && !commands_.empty()) {
        for (const auto &kv : commands_)
            origin_index_[kv.second.origin_name] = kv.first;
    }
    bool ok = false;
    if (words.value(0).toInt(&ok) != 2 || !ok || words.size() < 2)
        return;
    const auto at = origin_index_.find(words.at(1));
    if (at == origin_index_.end())
        return;
    tagCMD_DETAIL &d = commands_[at->second];
    const QString next = words.value(2);
    if (!next.isEmpty() && next != d.name)
        d.name = next;
}

// If two commands end up with the same name, the one later in key order wins, since its entry
// overwrites the earlier one.
void ZAVDynamicCmdTable::RebuildIndex()
{
    name_index_.clear();
    for (const auto &kv : commands_)
        name_index_[kv.second.name] = kv.first;
}

// Commands without a known old alias are left out of the list but remain in commands_. The list
// carries mapped names, whereas RunCommand looks up the table's own names.
void ZAVDynamicCmdTable::ToJson(QJsonObject &out)
{
    const ZAVParamNameMap &map = ZAVParamNameMap::Instance();
    QJsonArray list;
    for (const auto &kv : commands_)
        if (map.HasOldAlias(kv.second.name))
            list.append(map.HashNameOf(kv.second.name));
    out.insert("COMMAND", list);
}

void ZAVDynamicCmdTable::RunCommand(const QString &name, Report done)
{
    if (!HasManager())
        return;
    done = KeepUntilAnswered(std::move(done));
    const auto at = name_index_.find(name);
    if (at == name_index_.end()) {
        done(false, FrontNoSuchItem());
        return;
    }
    const auto d = commands_.find(at->second);
    if (d == commands_.end() || !cmd_set_) {
        done(false, d == commands_.end() ? FrontNoSuchItem() : FrontDeviceError(0));
        return;
    }
    Callbacks<std::vector<char>> cb;
    const ZAVLifeWatch watch = Watch();
    cb.success = watch.Guard([done](const std::vector<char> &) { done(true, QJsonObject()); });
    cb.failure = watch.Guard([done](int code, const std::vector<char> *) { done(false, FrontDeviceError(code)); });
    cb.timeout = watch.Guard([done]() { done(false, FrontDeviceError(0)); });
    // The request ReadItem uses, sent here with the command's own id in place of a selector. The
    // reply bytes are not examined: a reply alone counts as success.
    cmd_set_->GetConfigCommandTableItemAttribute(d->second.command_id, cb);
}
