/*
 * Mirrors the device's parameter tables and reads, writes and resets single parameters by name.
 * ReadTableAttr walks the tables, ReadItem asks for each item's description and then for its
 * value, and items_ holds the result as typed wrappers. Template lines may rename items, after
 * which RebuildIndex has to run, as Read, Write and Reset find items through name_index_.
 * Callbacks keep an item's key rather than a pointer, because items_ may be cleared while a
 * request is out. A locked answer to one of these three leads to an unlock followed by a read.
 */
#include "ZAVDynamicParamTable.h"

#include "ByteCursor.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVParamNameMap.h"

#include <QJsonArray>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Device code for an item that counts as done although it leaves no entry.
constexpr int kSkipItem = 14;
// Device code that makes Read, Write and Reset ask for an unlock.
constexpr int kLocked = 12;

// The range of a parameter type as doubles; false for a type that has none (no number).
bool TypeRange(int code, double &lo, double &hi)
{
    // Codes 0 to 3 are unsigned integers of 8, 16, 32 and 64 bits, 4 to 7 the signed ones in the
    // same order, 8 is float and 9 double. TakeAttribute relies on the same grouping when it
    // decodes the limits.
    switch (code) {
    case 0: lo = 0; hi = 255; return true;
    case 1: lo = 0; hi = 65535; return true;
    case 2: lo = 0; hi = 4294967295.0; return true;
    case 3: lo = 0; hi = 18446744073709551615.0; return true;
    case 4: lo = -128; hi = 127; return true;
    case 5: lo = -32768; hi = 32767; return true;
    case 6: lo = -2147483648.0; hi = 2147483647.0; return true;
    case 7: lo = -9223372036854775808.0; hi = 9223372036854775807.0; return true;
    case 8: lo = -FLT_MAX; hi = FLT_MAX; return true;
    case 9: lo = -DBL_MAX; hi = DBL_MAX; return true;
    default: return false;
    }
}

QString HexKey(ZAVItemKey key)
{
    // Both numbers are written in decimal: table 1, item 20 gives 1:20.
    return QStringLiteral("%1:%2").arg(key.table_index).arg(key.item_id);
}

} // namespace

// Converts through write_value, so the last value known from the device stays untouched until a
// reply brings a new one. The appended bytes are as many as the type is wide. A text that comes
// back different from the conversion is only logged; the bytes are appended all the same.
void tagDATA_DETAIL::fill_dbuiler(const QString &text, std::vector<char> &request)
{
    write_value->assign_text(text);
    const char *bytes = static_cast<const char *>(write_value->data());
    request.insert(request.end(), bytes, bytes + write_value->byte_size());
    const QString converted = write_value->to_text();
    if (converted != text)
        ZAV_LOG(Debug) << QStringLiteral("Convert data from string maybe loss! Origin: %1, Cvt: %2")
                              .arg(text.rightJustified(30), converted);
}

ZAVDynamicParamTable::ZAVDynamicParamTable(ZAVDynamicTableMgr *mgr) : ZAVDynamicTable(mgr) {}

void ZAVDynamicParamTable::Clear()
{
    items_.clear();
    ZAVDynamicTable::Clear();
}

// Looks in name_index_, so an item that has been read counts only once RebuildIndex has run. Both
// names and aliases match.
bool ZAVDynamicParamTable::HasItem(const QString &name) const
{
    return name_index_.count(name) != 0;
}

// Runs as a chain: an accepted answer asks for the next index, and the device's refusal of an
// index ends the chain with success. Started at 0 with two tables, indexes 0 and 1 are accepted
// and index 2 is refused, at which point total_items_ is set.
void ZAVDynamicParamTable::ReadTableAttr(uint16_t tableIndex, Report report)
{
    if (!HasManager())
        return;
    Callbacks<tagCONFIG_TABLE_ATTRIBUTE> cb;
    const ZAVLifeWatch watch = ReadWatch();
    cb.success = watch.Guard([this, tableIndex, report](const tagCONFIG_TABLE_ATTRIBUTE &a) {
        tagTABLE_ATTR attr;
        attr.table_index = a.tableIndex.Value();
        attr.item_count = a.itemCount.Value();
        attr.hash = a.tableHash.Value();
        if (AcceptTableAttr("GetConfigTableAttribute", tableIndex, attr, report))
            ReadTableAttr(uint16_t(tableIndex + 1), report);
    });
    cb.failure = watch.Guard([this, report](int code, const tagCONFIG_TABLE_ATTRIBUTE *record) {
        // Must be told apart from a refusal by the device: taken as one, a damaged reply would end
        // the chain as if all tables had been listed.
        if (code == 0 && !record) {
            ZAV_LOG(Error) << "GetConfigTableAttribute reply too short, refused";
            report(false, MalformedAnswer());
            return;
        }
        // The device's way of saying that no further table follows.
        ZAV_LOG(Info) << QStringLiteral("GetConfigTableAttribute failed!!! Error Code: %1").arg(code);
        total_items_ = uint32_t(AnnouncedItems());
        report(true, QJsonObject());
    });
    // Silence does not mean that the list has ended, so it fails the read instead of finishing it.
    cb.timeout = watch.Guard([report]() {
        ZAV_LOG(Error) << "GetConfigTableAttribute timeout!!!";
        report(false, DeviceError(0));
    });
    cmd_set_->GetConfigTableAttribute(tableIndex, cb);
}

// An item takes two requests, first its description and then its value. It counts as done once the
// value has arrived, or at once when the device answers with the skip code.
void ZAVDynamicParamTable::ReadItem(Report3 report)
{
    if (!HasManager())
        return;
    const ZAVLifeWatch watch = ReadWatch();
    RequestEveryItem(report, [&](uint16_t tableIndex, uint32_t i) {
        const ZAVItemKey key{tableIndex, uint16_t(i)};
        Callbacks<std::vector<char>> cb;
        cb.success = watch.Guard(
            [this, key, report](const std::vector<char> &reply) { TakeAttribute(key, reply, report); });
        cb.failure = watch.Guard([this, key, report](int code, const std::vector<char> *) {
            if (code == kSkipItem) {
                ItemDone(report);
                return;
            }
            ZAV_LOG(Error) << "GetConfigTableItemAttribute error, error code: " << code << "item_id"
                           << key.item_id;
            report(false, -1, DeviceError(code));
        });
        cb.timeout = watch.Guard([report]() {
            ZAV_LOG(Error) << "GetConfigTableItemAttribute timeout";
            report(false, -1, DeviceError(0));
        });
        cmd_set_->GetConfigTableItemAttribute(key.table_index, key.item_id, cb);
    });
}

// Decodes one description: table, item, type and a spare word of 16 bits each, then default,
// minimum and maximum of 32 bits each, 20 bytes in all, followed by the name text. On success
// nothing is reported here; ReadItemValue carries the report on.
void ZAVDynamicParamTable::TakeAttribute(ZAVItemKey key, const std::vector<char> &reply, const Report3 &report)
{
    ByteCursor cur(reply.data(), reply.size());
    uint16_t table = 0;
    uint16_t item = 0;
    uint16_t type = 0;
    uint16_t spare = 0;
    uint32_t def = 0;
    uint32_t lo = 0;
    uint32_t hi = 0;
    // The reply names its own table and item, and these must be the ones asked for. Otherwise the
    // description of item 5 could be filed under item 6.
    if (!(cur.ReadU16(table) && cur.ReadU16(item) && cur.ReadU16(type) && cur.ReadU16(spare) && cur.ReadU32(def) &&
          cur.ReadU32(lo) && cur.ReadU32(hi)) ||
        !(ZAVItemKey{table, item} == key)) {
        ZAV_LOG(Error) << "GetConfigTableItemAttribute reply of " << int(reply.size()) << " bytes for item "
                       << HexKey(key) << " refused";
        report(false, -1, MalformedAnswer());
        return;
    }
    const char *text = reply.data() + kAttrHeader;
    const size_t room = reply.size() - kAttrHeader;
    // Bounded by the reply, so a text without a closing zero ends where the reply ends.
    const size_t len = strnlen(text, room);
    tagDATA_DETAIL d;
    SplitNameText(QString::fromUtf8(text, int(len)), d.raw_name, d.raw_alias, d.name, d.alias);
    // Kept as the device sent them, because template lines find items by these whatever the
    // current name and alias become.
    d.origin_name = d.name;
    d.origin_alias = d.alias;
    d.attribute_header = QByteArray(reply.data(), int(std::min<size_t>(reply.size(), 21)));
    // All five wrappers share the item's type. value mirrors the device, while write_value is the
    // work buffer for fill_dbuiler.
    d.value = make_value_wrapper(type);
    d.write_value = make_value_wrapper(type);
    d.max = make_value_wrapper(type);
    d.min = make_value_wrapper(type);
    d.def = make_value_wrapper(type);
    // The same 32 bits mean different things by type group: 0xFFFFFFFF is 4294967295 for codes 0
    // to 3 and -1 for codes 4 to 7. For codes 8 and 9 the bits are those of a float, even when the
    // value itself is a double. For other codes the limits are left as created.
    if (type <= 3) {
        d.min->set(lo);
        d.max->set(hi);
        d.def->set(def);
    } else if (type <= 7) {
        d.min->set(int32_t(lo));
        d.max->set(int32_t(hi));
        d.def->set(int32_t(def));
    } else if (type <= 9) {
        // Copies the bits instead of converting the number: 0x3F800000 gives 1.0, not 1065353216.
        const auto asFloat = [](uint32_t bits) {
            float f;
            std::memcpy(&f, &bits, sizeof(f));
            return double(f);
        };
        d.min->set(asFloat(lo));
        d.max->set(asFloat(hi));
        d.def->set(asFloat(def));
    }
    // Stored before the value is requested, because the value's reply looks the item up by key.
    items_[key] = d;
    ReadItemValue(key, report);
}

// Accepts only a reply of exactly the header plus the width of the item's type. assign_bytes is
// given no length, so this check is what keeps it inside the reply. On a mismatch the old value
// stays.
bool ZAVDynamicParamTable::TakeValue(tagDATA_DETAIL &item, const std::vector<char> &reply)
{
    if (reply.size() != size_t(kValueOffset + item.value->byte_size())) {
        ZAV_LOG(Error) << "value reply of " << int(reply.size()) << " bytes for " << item.name << " refused, "
                       << item.value->byte_size() << " value bytes expected";
        return false;
    }
    item.value->assign_bytes(reply.data() + kValueOffset);
    return true;
}

// Second half of reading an item. Here an error code fails the read whatever it is: the skip and
// locked codes get no special treatment, unlike in ReadItem and ReadOnce.
void ZAVDynamicParamTable::ReadItemValue(ZAVItemKey key, Report3 report)
{
    Callbacks<std::vector<char>> cb;
    const ZAVLifeWatch watch = ReadWatch();
    cb.success = watch.Guard([this, key, report](const std::vector<char> &reply) {
        auto it = items_.find(key);
        if (it == items_.end() || !TakeValue(it->second, reply)) {
            report(false, -1, MalformedAnswer());
            return;
        }
        ItemDone(report);
    });
    cb.failure = watch.Guard([report](int code, const std::vector<char> *) { report(false, -1, DeviceError(code)); });
    cb.timeout = watch.Guard([report]() {
        ZAV_LOG(Error) << "GetConfigTableItemValue timeout";
        report(false, -1, DeviceError(0));
    });
    cmd_set_->GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(key.table_index, key.item_id), cb);
}

// Takes lines of kind 0: a device name or alias, then the new words. How these are used depends on
// what matches. With name and alias both a, the words 0, a, b, c give name b and alias c. If only
// the alias is a, the alias becomes b and c is ignored.
void ZAVDynamicParamTable::ParseConfigLine(const QString &line)
{
    const QStringList words = LineWords(line);
    if (words.isEmpty())
        return;
    // Either device name leads to the item. The index is filled once, from the origin names, so it
    // holds for later lines although earlier ones have renamed items.
    if (origin_index_.empty() && !items_.empty()) {
        for (const auto &kv : items_) {
            origin_index_[kv.second.origin_name] = kv.first;
            origin_index_[kv.second.origin_alias] = kv.first;
        }
    }
    bool ok = false;
    // toInt gives 0 for a word that is no number, so ok has to be tested as well; without it such
    // a line would pass as kind 0.
    if (words.value(0).toInt(&ok) != 0 || !ok || words.size() < 2)
        return;
    const QString origin = words.at(1);
    const auto at = origin_index_.find(origin);
    if (at == origin_index_.end())
        return;
    const auto item = items_.find(at->second);
    if (item == items_.end())
        return;
    tagDATA_DETAIL &d = item->second;
    int next = 2;
    // Compared with the current name, so once a line has replaced it, a second line with the same
    // origin leaves it alone. A missing or empty word also keeps the name, but still uses up its
    // position.
    if (d.name == origin) {
        const QString word = words.value(next++);
        if (!word.isEmpty())
            d.name = word;
    }
    if (d.alias == origin) {
        const QString word = words.value(next++);
        if (!word.isEmpty())
            d.alias = word;
    }
}

// Has to run again after renames, since the lookup holds the names of the moment. When two items
// share a name or alias, the one later in key order wins.
void ZAVDynamicParamTable::RebuildIndex()
{
    name_index_.clear();
    for (const auto &kv : items_) {
        name_index_[kv.second.name] = kv.first;
        name_index_[kv.second.alias] = kv.first;
    }
}

// Lists an item when its name or its alias is known to the name map; a known one is replaced by
// its mapped name, the other stays as it is. A limit level other than 0 on either of them hides
// the whole item.
void ZAVDynamicParamTable::ToJson(QJsonObject &out)
{
    const ZAVParamNameMap &map = ZAVParamNameMap::Instance();
    QJsonArray list;
    for (const auto &kv : items_) {
        const tagDATA_DETAIL &d = kv.second;
        QString n = d.name;
        QString a = d.alias;
        bool listed = false;
        if (map.HasOldAlias(n)) {
            const NameMapEntry e = map.EntryByOldAlias(n);
            if (e.limit_level != 0)
                continue;
            n = e.hash_name;
            listed = true;
        }
        if (map.HasOldAlias(a)) {
            const NameMapEntry e = map.EntryByOldAlias(a);
            if (e.limit_level != 0)
                continue;
            a = e.hash_name;
            listed = true;
        }
        if (!listed)
            continue;
        list.append(QJsonObject{{"NAME", n},
                                {"NAME2", a},
                                {"MIN", d.min->to_double()},
                                {"MAX", d.max->to_double()},
                                {"DEFAULT", d.def->to_double()},
                                {"VALUE", d.value->to_text()},
                                {"TYPE", d.def->type_name()}});
    }
    out.insert("LIST", list);
}

// Sets key only when it returns an item. The pointer leads into items_ and must not be kept across
// a request.
tagDATA_DETAIL *ZAVDynamicParamTable::Find(const QString &name, const char *op, ZAVItemKey &key)
{
    const auto at = name_index_.find(name);
    if (at == name_index_.end()) {
        ZAV_LOG(Error) << QStringLiteral("%1 %2, but not exist").arg(QLatin1String(op), name);
        return nullptr;
    }
    const auto item = items_.find(at->second);
    if (item == items_.end()) {
        ZAV_LOG(Error) << QStringLiteral("%1 %2, but data_.value_ not exist").arg(QLatin1String(op), name);
        return nullptr;
    }
    key = at->second;
    return &item->second;
}

// Common gate before a request is sent. A null result means that report has already been called,
// so callers just return and must not answer again.
tagDATA_DETAIL *ZAVDynamicParamTable::Target(const QString &name, const char *op, ZAVItemKey &key,
                                             const Report &report)
{
    tagDATA_DETAIL *d = Find(name, op, key);
    if (!d) {
        report(false, FrontNoSuchItem());
        return nullptr;
    }
    if (!cmd_set_) {
        report(false, FrontDeviceError(0));
        return nullptr;
    }
    return d;
}

void ZAVDynamicParamTable::Read(const QString &name, Report report)
{
    if (!HasManager())
        return;
    ReadOnce(name, true, KeepUntilAnswered(std::move(report)));
}

// mayUnlock is true for the first attempt and false for the one after an unlock. A device that
// goes on answering locked therefore gets one unlock, and the caller an error, instead of an
// endless loop.
void ZAVDynamicParamTable::ReadOnce(const QString &name, bool mayUnlock, Report report)
{
    ZAVItemKey key;
    if (!Target(name, "read", key, report))
        return;
    Callbacks<std::vector<char>> cb;
    const ZAVLifeWatch watch = Watch();
    cb.success = watch.Guard(
        [this, key, report](const std::vector<char> &reply) { AnswerValue(key, reply, report); });
    cb.failure = watch.Guard([this, name, mayUnlock, report](int code, const std::vector<char> *) {
        if (code == kLocked && mayUnlock)
            UnlockThenRead(name, FrontDeviceError(kLocked), report);
        else
            report(false, FrontDeviceError(code));
    });
    cb.timeout = watch.Guard([report]() { report(false, FrontDeviceError(0)); });
    cmd_set_->GetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(key.table_index, key.item_id), cb);
}

// Serves Read and Reset: stores the value from the reply and answers with it as a number. If the
// item has gone in the meantime, or the reply has the wrong size, the answer is type 4, sub code
// 11, to tell it from an error code of the device.
void ZAVDynamicParamTable::AnswerValue(ZAVItemKey key, const std::vector<char> &reply, const Report &report)
{
    auto it = items_.find(key);
    if (it == items_.end() || !TakeValue(it->second, reply)) {
        report(false, QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 11}});
        return;
    }
    report(true, QJsonObject{{"value", it->second.value->to_double()}});
}

// Shared path for a locked answer. If the unlock works, a single read with further unlocking
// turned off gives the answer. If not, the failure object prepared by the caller is reported,
// which lets Write include its value.
void ZAVDynamicParamTable::UnlockThenRead(const QString &name, const QJsonObject &failure, Report report)
{
    UnlockTable(Watch().Guard([this, name, failure, report](bool ok, const QJsonObject &) {
        if (ok)
            ReadOnce(name, false, report);
        else
            report(false, failure);
    }));
}

// Checks the text against the item's type, sends it, and answers with the value found in the
// device's reply, not with the one asked for. A refusal for range also carries the current value.
void ZAVDynamicParamTable::Write(const QString &name, const QString &value, Report report)
{
    if (!HasManager())
        return;
    report = KeepUntilAnswered(std::move(report));
    ZAVItemKey key;
    tagDATA_DETAIL *d = Target(name, "write", key, report);
    if (!d)
        return;
    // The device takes whatever bytes it gets: a value its type cannot hold is refused here
    // rather than sent cut to the width (300 would become 44 in a byte).
    double lo = 0;
    double hi = 0;
    bool number = false;
    const double x = value.trimmed().toDouble(&number);
    if (!number || !std::isfinite(x) || !TypeRange(d->value->type_code(), lo, hi) || x < lo || x > hi) {
        ZAV_LOG(Error) << QStringLiteral("write %1 = %2 refused: out of the range of %3")
                              .arg(name, value, d->value->type_name());
        report(false, QJsonObject{{"value", d->value->to_double()}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 12}});
        return;
    }
    std::vector<char> request;
    const auto le16 = [&request](uint16_t v) {
        request.push_back(char(v & 0xFF));
        request.push_back(char(v >> 8));
    };
    // The request is three little-endian words, then the value bytes. Table 1, item 0x0203 starts
    // with 01 00 01 00 03 02.
    le16(key.table_index);
    le16(1);
    le16(key.item_id);
    d->fill_dbuiler(value, request);

    Callbacks<std::vector<char>> cb;
    const ZAVLifeWatch watch = Watch();
    // Evaluated when an answer is being built, not when the write is sent, so a failure carries
    // the value held at that moment, or 0 if the item is gone.
    const auto current = [this, key]() {
        auto it = items_.find(key);
        return it == items_.end() ? 0.0 : it->second.value->to_double();
    };
    cb.success = watch.Guard([this, key, report, current](const std::vector<char> &reply) {
        auto it = items_.find(key);
        if (it == items_.end() || !TakeValue(it->second, reply)) {
            report(false, QJsonObject{{"value", current()}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 11}});
            return;
        }
        report(true, QJsonObject{{"value", it->second.value->to_double()}});
    });
    cb.failure = watch.Guard([this, name, report, current](int code, const std::vector<char> *) {
        // Built before any unlock, so that UnlockThenRead can report it as it stands if the unlock
        // fails.
        const QJsonObject failure{{"value", current()}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", code}};
        if (code == kLocked)
            UnlockThenRead(name, failure, report);
        else
            report(false, failure);
    });
    cb.timeout = watch.Guard([report, current]() {
        report(false, QJsonObject{{"value", current()}, {"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", 0}});
    });
    cmd_set_->SetConfigTableItemValue(request, cb);
}

// Works like ReadOnce with a different request. The reply is taken as the item's value after the
// reset, so a separate read follows only when the device answered locked.
void ZAVDynamicParamTable::Reset(const QString &name, Report report)
{
    if (!HasManager())
        return;
    report = KeepUntilAnswered(std::move(report));
    ZAVItemKey key;
    if (!Target(name, "reset", key, report))
        return;
    Callbacks<std::vector<char>> cb;
    const ZAVLifeWatch watch = Watch();
    cb.success = watch.Guard(
        [this, key, report](const std::vector<char> &reply) { AnswerValue(key, reply, report); });
    cb.failure = watch.Guard([this, name, report](int code, const std::vector<char> *) {
        if (code == kLocked)
            UnlockThenRead(name, FrontDeviceError(kLocked), report);
        else
            report(false, FrontDeviceError(code));
    });
    cb.timeout = watch.Guard([report]() { report(false, FrontDeviceError(0)); });
    cmd_set_->ResetConfigTableItemValue(tagCONFIG_TABLE_ITEM_INDEX::Make(key.table_index, key.item_id), cb);
}
