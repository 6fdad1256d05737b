/*
 * Learns which records the device can push, gives them typed fields, books them by name and turns
 * pushed bytes into events. The work rests on details_, keyed by table and item: item replies
 * create its entries, template lines add their fields, and the decoder uses both. The order
 * matters, because a template line finds its record by the name the device gave, and the index a
 * booking needs is built from the names the template left. Answers to a read are tied to that
 * read, answers to a booking to the life of the table.
 */
#include "ZAVDynamicPushTable.h"

#include "ByteCursor.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVParamNameMap.h"
#include "ZAVUtils.h"

#include <QJsonArray>

#include <cstring>

namespace {

// On this failure code a booking unlocks the table and is sent once more; an item read fails, but
// still sends an unlock.
constexpr int kLocked = 12;
// Table, item and size, 16 bits each, stand before the name: 2 + 2 + 2 = 6 bytes.
constexpr int kItemHeader = 6;

} // namespace

// The sum is the least length OnPushBookData accepts for a record, so it must count the same
// widths the decoder steps over.
int tagPUSH_DETAIL::FieldBytes() const
{
    int sum = 0;
    for (const tagPUSH_FIELD &f : fields)
        sum += f.value->byte_size();
    return sum;
}

// One call adds at most one field, so a record with several fields takes several lines, and their
// order is the byte order in the pushed record. Missing words read as empty strings and end the
// call early.
void tagPUSH_DETAIL::from_config_str(const QStringList &words, int first)
{
    const QString record = words.value(first);
    if (record.isEmpty())
        return;
    // The record is renamed even when the line brings no field. Later lines still find it, because
    // they look it up by origin_name, which stays as it is.
    name = record;
    const QString fieldName = words.value(first + 1);
    const QString typeName = words.value(first + 2);
    if (fieldName.isEmpty() || typeName.isEmpty())
        return;
    tagPUSH_FIELD field;
    field.value = make_value_wrapper(unsigned(TypeNameToIndex(typeName)));
    field.name = QString::fromUtf8(fieldName.toLocal8Bit());
    // LineWords has split the line at whitespace, so a bit list written with blanks, such as
    // "<a:3, b:5>", is put together again here.
    const QString rest = words.mid(first + 3).join(QLatin1Char(' ')).trimmed();
    if (rest.size() >= 3 && rest.startsWith(QLatin1Char('<')) && rest.endsWith(QLatin1Char('>'))) {
        const QStringList parts = rest.mid(1, rest.size() - 2).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            const int colon = part.indexOf(QLatin1Char(':'));
            if (colon < 0) {
                field.bits.push_back({part.trimmed(), 1});
                continue;
            }
            // A part without a name or without a width drops the whole bit list: "<a:3,:5>" leaves
            // no bits, and the field is then decoded as one plain number.
            if (colon == 0 || colon == part.size() - 1) {
                field.bits.clear();
                break;
            }
            field.bits.push_back({part.left(colon).trimmed(), uint8_t(part.mid(colon + 1).toUInt(nullptr, 10))});
        }
    }
    // The field is kept even when the fields outgrow the announced size; that is logged, and the
    // decoder then asks for the size of the fields.
    fields.push_back(field);
    const int size = FieldBytes();
    if (push_size < size)
        ZAV_LOG(Error) << QStringLiteral("Error, config size large than push size! push size : %1, Key: %2, cfg-size: %3")
                              .arg(QString::number(push_size), name, QString::number(size));
}

ZAVDynamicPushTable::ZAVDynamicPushTable(ZAVDynamicTableMgr *mgr) : ZAVDynamicTable(mgr)
{
    // Qt needs the type registered by name to carry it through a queued connection to
    // OnPushBookData.
    qRegisterMetaType<std::vector<char>>("std::vector<char>");
}

void ZAVDynamicPushTable::Clear()
{
    details_.clear();
    ZAVDynamicTable::Clear();
}

void ZAVDynamicPushTable::SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet)
{
    // Setting the same command set again must not connect a second time, or each pushed record
    // would be decoded twice. connected_ serves for this comparison and is not dereferenced.
    if (cmdSet && cmdSet.get() != connected_) {
        connect(cmdSet.get(), &ZAVControllerCommandSet::PushBookData, this, &ZAVDynamicPushTable::OnPushBookData);
        connected_ = cmdSet.get();
    }
    ZAVDynamicTable::SetCommandSet(std::move(cmdSet));
}

// Walks the tables upward from tableIndex, one request after each accepted reply. The device ends
// the walk by answering an index with an error code, so that failure is reported as success: if 0
// and 1 answer and 2 is refused, there are two tables. A timeout or a short reply fails the read
// instead.
void ZAVDynamicPushTable::ReadTableAttr(uint16_t tableIndex, Report report)
{
    if (!HasManager())
        return;
    Callbacks<tagCONFIG_TABLE_ATTRIBUTE> cb;
    const ZAVLifeWatch watch = ReadWatch();
    cb.success = watch.Guard([this, tableIndex, report](const tagCONFIG_TABLE_ATTRIBUTE &a) {
        tagTABLE_ATTR attr{a.tableIndex.Value(), a.itemCount.Value(), a.tableHash.Value()};
        if (AcceptTableAttr("GetPushConfigTableAttribute", tableIndex, attr, report))
            ReadTableAttr(uint16_t(tableIndex + 1), report);
    });
    cb.failure = watch.Guard([this, report](int code, const tagCONFIG_TABLE_ATTRIBUTE *record) {
        // Code 0 without a record means that the device answered, but with too few bytes to fill
        // the record.
        if (code == 0 && !record) {
            ZAV_LOG(Error) << "GetPushConfigTableAttribute reply too short, refused";
            report(false, MalformedAnswer());
            return;
        }
        // The total is known only when the walk has ended; ItemDone measures its progress against
        // it.
        total_items_ = uint32_t(AnnouncedItems());
        ZAV_LOG(Info) << QStringLiteral("GetPushConfigTableAttribute failed!!! Error Code: %1").arg(code);
        report(true, QJsonObject());
    });
    cb.timeout = watch.Guard([report]() {
        ZAV_LOG(Error) << "GetPushConfigTableAttribute timeout!!!";
        report(false, DeviceError(0));
    });
    cmd_set_->GetPushConfigTableAttribute(tableIndex, cb);
}

void ZAVDynamicPushTable::ReadItem(Report3 report)
{
    if (!HasManager())
        return;
    const ZAVLifeWatch watch = ReadWatch();
    RequestEveryItem(report, [&](uint16_t tableIndex, uint32_t i) {
        // The cast loses nothing: AcceptTableAttr allows at most 65536 items, so i ends at 65535.
        const ZAVItemKey key{tableIndex, uint16_t(i)};
        Callbacks<std::vector<char>> cb;
        cb.success = watch.Guard([this, key, report](const std::vector<char> &reply) {
            ByteCursor cur(reply.data(), reply.size());
            uint16_t table = 0;
            uint16_t item = 0;
            uint16_t size = 0;
            // The reply repeats table and item. One that names another item is refused, as its
            // size and name would land under the wrong key. Passing this test also proves that the
            // header is there, which ItemNameAfter requires.
            if (!(cur.ReadU16(table) && cur.ReadU16(item) && cur.ReadU16(size)) || !(ZAVItemKey{table, item} == key)) {
                ZAV_LOG(Error) << "GetPushConfigTableItemAttribute reply of " << int(reply.size())
                               << " bytes refused";
                report(false, -1, MalformedAnswer());
                return;
            }
            const QString name = ItemNameAfter(reply, kItemHeader);
            tagPUSH_DETAIL &d = details_[key];
            d.name = name;
            d.origin_name = name;
            d.push_size = size;
            ItemDone(report);
        });
        cb.failure = watch.Guard([this, report](int code, const std::vector<char> *) {
            ZAV_LOG(Info) << QStringLiteral("GetPushConfigTableItemAttribute failed!!! Error Code: %1").arg(code);
            report(false, -1, DeviceError(code));
            // The read has already been reported as failed, so the outcome of this unlock is
            // ignored.
            if (code == kLocked)
                UnlockTable([](bool, const QJsonObject &) {});
        });
        cb.timeout = watch.Guard([report]() {
            ZAV_LOG(Error) << "GetPushConfigTableItemAttribute timeout!!!";
            report(false, -1, DeviceError(0));
        });
        cmd_set_->GetPushConfigTableItemAttribute(key.table_index, key.item_id, cb);
    });
}

// Expects the kind, the origin name and then the words for from_config_str, which start at index
// 2. Lines of another kind, or for a record the device did not announce, are passed over without a
// log entry.
void ZAVDynamicPushTable::ParseConfigLine(const QString &line)
{
    const QStringList words = LineWords(line);
    if (words.isEmpty())
        return;
    if (origin_index_.empty() && !details_.empty()) {
        for (const auto &kv : details_)
            origin_index_[kv.second.origin_name] = kv.first;
    }
    bool ok = false;
    if (words.value(0).toInt(&ok) != 1 || !ok || words.size() < 2)
        return;
    const auto at = origin_index_.find(words.at(1));
    if (at == origin_index_.end())
        return;
    const auto d = details_.find(at->second);
    if (d == details_.end())
        return;
    d->second.from_config_str(words, 2);
}

// Has to follow the last template line, since lines rename records. If two records end up with the
// same name, the one with the higher key is booked under it.
void ZAVDynamicPushTable::RebuildIndex()
{
    name_index_.clear();
    for (const auto &kv : details_)
        name_index_[kv.second.name] = kv.first;
}

void ZAVDynamicPushTable::ToJson(QJsonObject &out)
{
    const ZAVParamNameMap &map = ZAVParamNameMap::Instance();
    QJsonObject push;
    for (const auto &kv : details_) {
        const tagPUSH_DETAIL &d = kv.second;
        if (d.fields.empty() || !map.HasOldAlias(d.name))
            continue;
        QJsonArray list;
        const auto add = [&map, &list](const QString &name) {
            if (map.HasOldAlias(name))
                list.append(map.HashNameOf(name));
        };
        // A field with bits is listed by the names of its bits and not by its own, which matches
        // the names OnPushBookData gives its values.
        for (const tagPUSH_FIELD &f : d.fields) {
            if (f.bits.empty())
                add(f.name);
            for (const tagPUSH_BIT_FIELD &b : f.bits)
                add(b.name);
        }
        push.insert(map.HashNameOf(d.name), list);
    }
    out.insert("PUSH", push);
}

void ZAVDynamicPushTable::Book(const QString &name, uint16_t period, std::function<void(bool, const QJsonObject &)> done)
{
    if (!HasManager())
        return;
    BookOnce(name, period, true, KeepUntilAnswered(std::move(done)));
}

// Looks the name up and sends the booking. Refused as locked, it unlocks and calls itself with
// mayUnlock false, so a second refusal is final and cannot loop.
void ZAVDynamicPushTable::BookOnce(const QString &name, uint16_t period, bool mayUnlock,
                                   std::function<void(bool, const QJsonObject &)> done)
{
    const auto at = name_index_.find(name);
    if (at == name_index_.end()) {
        ZAV_LOG(Error) << QStringLiteral("book %1, but not exist").arg(name);
        done(false, FrontNoSuchItem());
        return;
    }
    if (!cmd_set_) {
        done(false, FrontDeviceError(0));
        return;
    }
    tagPUSH_CONFIG_TABLE_ITEM_BOOK book{};
    book.tableIndex = at->second.table_index;
    book.itemIndex = at->second.item_id;
    book.period = period;
    Callbacks<tagPUSH_CONFIG_TABLE_ITEM_PARAM> cb;
    const ZAVLifeWatch watch = Watch();
    cb.success = watch.Guard([done](const tagPUSH_CONFIG_TABLE_ITEM_PARAM &) { done(true, QJsonObject()); });
    // A reply too short for the record the device echoes still took the booking.
    cb.failure = watch.Guard([this, name, period, mayUnlock, done](int code, const tagPUSH_CONFIG_TABLE_ITEM_PARAM *record) {
        if (code == 0 && !record) {
            done(true, QJsonObject());
            return;
        }
        if (code == kLocked && mayUnlock) {
            // Guarded by the table's own life and not by the read's, so a read started meanwhile
            // does not swallow the answer.
            UnlockTable(Watch().Guard([this, name, period, done](bool ok, const QJsonObject &) {
                if (ok)
                    BookOnce(name, period, false, done);
                else
                    done(false, FrontDeviceError(kLocked));
            }));
            return;
        }
        done(false, FrontDeviceError(code));
    });
    cb.timeout = watch.Guard([done]() { done(false, FrontDeviceError(0)); });
    cmd_set_->BookPushConfigTableItem(book, cb);
}

// A pushed record holds table and item, 16 bits each, then the fields in template order without
// gaps. Records of unknown items are dropped silently.
void ZAVDynamicPushTable::OnPushBookData(std::vector<char> data)
{
    if (!HasManager())
        return;
    ByteCursor cur(data.data(), data.size());
    uint16_t table = 0;
    uint16_t item = 0;
    if (!cur.ReadU16(table) || !cur.ReadU16(item))
        return;
    const auto d = details_.find(ZAVItemKey{table, item});
    if (d == details_.end())
        return;
    const tagPUSH_DETAIL &detail = d->second;
    const size_t need = size_t(detail.FieldBytes());
    // With 8 bytes of fields and 12 announced, 8 to 12 bytes are taken and the surplus is ignored;
    // with 4 announced, exactly 8 are needed. This check is what allows assign_bytes to read from
    // the cursor below.
    const size_t room = std::max<size_t>(need, detail.push_size);
    if (cur.Remaining() < need || cur.Remaining() > room) {
        ZAV_LOG(Error) << "pushed record " << detail.name << " of " << int(cur.Remaining()) << " bytes refused, "
                       << int(need) << " needed, " << int(detail.push_size) << " announced";
        return;
    }
    std::map<QString, double> result;
    for (const tagPUSH_FIELD &f : detail.fields) {
        const size_t width = size_t(f.value->byte_size());
        if (width > 0)
            f.value->assign_bytes(cur.pos);
        cur.Skip(width);
        if (f.bits.empty()) {
            result[f.name] = f.value->to_double();
            continue;
        }
        // Bits are taken from the lowest upward. 0xB5 with widths 4, 3 and 1 gives 5, then 3, then
        // 1.
        uint64_t v = f.value->to_uint64();
        for (const tagPUSH_BIT_FIELD &b : f.bits) {
            // Shifting a 64-bit value by 64 or more is undefined in C++, so such a width takes all
            // that is left and leaves 0 for the bits after it.
            if (b.width >= 64) {
                result[b.name] = double(v);
                v = 0;
                continue;
            }
            result[b.name] = double(v & ((uint64_t(1) << b.width) - 1));
            v >>= b.width;
        }
    }
    const ZAVParamNameMap &map = ZAVParamNameMap::Instance();
    for (const auto &kv : result) {
        if (!map.HasOldAlias(kv.first))
            continue;
        Emit(QJsonObject{{"EVENT", "data_update"}, {"INDEX", map.HashNameOf(kv.first)}, {"VALUE", kv.second}});
    }
}
