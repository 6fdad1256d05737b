/*
 * Holds what the device tables share: the bookkeeping of a read, error objects, the unlock
 * request, name handling and the ties to the manager's life. A read fills table_attrs_ through
 * AcceptTableAttr, and ItemDone then counts replies against the total the derived table has set.
 * Clear must come first, because it resets these counters and cuts off answers of the read before.
 */
#include "ZAVDynamicTable.h"

#include "ZAVControllerCommandSet.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVLogger.h"

#include <QRegularExpression>

ZAVDynamicTable::ZAVDynamicTable(ZAVDynamicTableMgr *mgr)
    : QObject(nullptr), mgr_(mgr), mgr_life_(mgr ? mgr->Watch() : ZAVLifeWatch())
{
}

ZAVDynamicTable::~ZAVDynamicTable() = default;

void ZAVDynamicTable::Clear()
{
    used_names_.clear();
    table_attrs_.clear();
    total_items_ = 0;
    done_items_ = 0;
    // Watches handed out for the previous read lapse here, so a late answer cannot count towards
    // the zeroed counters.
    read_life_.Renew();
}

bool ZAVDynamicTable::HasItem(const QString &) const
{
    return false;
}

void ZAVDynamicTable::SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet)
{
    cmd_set_ = std::move(cmdSet);
}

QJsonObject ZAVDynamicTable::DeviceError(int code)
{
    return QJsonObject{{"error_type_code", 1}, {"error_sub_code", code}};
}

QJsonObject ZAVDynamicTable::MalformedAnswer()
{
    return QJsonObject{{"error_type_code", 4}, {"error_sub_code", 11}};
}

QJsonObject ZAVDynamicTable::FrontDeviceError(int code)
{
    return QJsonObject{{"ERROR_TYPE_CODE", 1}, {"ERROR_SUB_CODE", code}};
}

QJsonObject ZAVDynamicTable::FrontNoSuchItem()
{
    return QJsonObject{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 9}};
}

// Call once for each item taken. With 3 items the ticks are 33, 66 and 100, and the end follows
// the last one. A total of 0 skips the division and reports the end at once, which is how a device
// without items finishes the stage.
void ZAVDynamicTable::ItemDone(const Report3 &report)
{
    ++done_items_;
    if (total_items_ != 0)
        report(false, int(uint64_t(done_items_) * 100 / total_items_), QJsonObject());
    if (done_items_ == total_items_ || total_items_ == 0)
        report(true, -1, QJsonObject());
}

void ZAVDynamicTable::UnlockTable(Report report)
{
    if (!HasManager())
        return;
    if (!cmd_set_) {
        report(false, DeviceError(0));
        return;
    }
    Callbacks<int> cb;
    const ZAVLifeWatch watch = Watch();
    cb.success = watch.Guard([report](const int &) { report(true, QJsonObject()); });
    cb.failure = watch.Guard([report](int code, const int *) {
        ZAV_LOG_AS("ZAVDynamicTableMgr", Error) << QStringLiteral("UnlockTable failed!!! Error Code: %1").arg(code);
        report(false, DeviceError(code));
    });
    cb.timeout = watch.Guard([report]() {
        ZAV_LOG_AS("ZAVDynamicTableMgr", Error) << "UnlockTable timeout!!!";
        report(false, DeviceError(0));
    });
    cmd_set_->UnlockTable(0, cb);
}

bool ZAVDynamicTable::AcceptTableAttr(const char *what, uint16_t tableIndex, const tagTABLE_ATTR &attr,
                                      const Report &report)
{
    // The table count is tested before the new entry is added, so 256 tables are kept and the next
    // is refused. After false the caller must not report again.
    if (attr.item_count > kMaxItemsPerTable || table_attrs_.size() >= kMaxDeviceTables) {
        ZAV_LOG(Error) << what << " refused: table " << tableIndex << " announces " << attr.item_count
                       << " items after " << int(table_attrs_.size()) << " tables";
        report(false, MalformedAnswer());
        return false;
    }
    table_attrs_.push_back(attr);
    ZAV_LOG(Info) << QStringLiteral("Table: %1, Size: %2, Hash: %3")
                         .arg(attr.table_index)
                         .arg(attr.item_count, 5)
                         .arg(attr.hash, 8, 16, QLatin1Char('0'));
    return true;
}

uint64_t ZAVDynamicTable::AnnouncedItems() const
{
    uint64_t sum = 0;
    for (const tagTABLE_ATTR &a : table_attrs_)
        sum += a.item_count;
    return sum;
}

QString ZAVDynamicTable::ItemNameAfter(const std::vector<char> &reply, size_t header)
{
    const char *text = reply.data() + header;
    // The text need not be terminated, as strnlen stops at the end of the reply. "a|b" gives b,
    // while "a" and "a|b|c" both give a.
    const QStringList parts = QString::fromUtf8(text, int(strnlen(text, reply.size() - header))).split(QLatin1Char('|'));
    QString name = parts.size() == 2 ? parts.at(1) : parts.at(0);
    MakeUniqueName(name);
    return name;
}

void ZAVDynamicTable::MakeUniqueName(QString &name)
{
    // Template lines are split at whitespace, so a name with a blank could never match one of
    // their words.
    name.replace(QLatin1Char(' '), QLatin1Char('_')).replace(QLatin1Char('.'), QLatin1Char('_'));
    QString candidate = name;
    int counter = 0;
    while (used_names_.contains(candidate)) {
        // A second "gain" becomes "gain_" and a third "gain__"; from 100 characters on, a numbered
        // suffix on the original name keeps it from growing further. The result depends on the
        // order in which names arrive.
        if (candidate.size() < 100)
            candidate.append(QLatin1Char('_'));
        else
            candidate = name + QStringLiteral("_fix_%1").arg(counter++);
    }
    name = candidate;
    used_names_.insert(name);
}

void ZAVDynamicTable::SplitNameText(const QString &text, QString &rawName, QString &rawAlias, QString &name,
                                    QString &alias)
{
    const QStringList parts = text.split(QLatin1Char('|'));
    rawName = parts.value(0);
    rawAlias = parts.size() == 2 ? parts.at(1) : rawName;
    name = rawName;
    // The name is claimed before the alias, so a text without a bar, such as "gain", gives the
    // name "gain" and the alias "gain_".
    MakeUniqueName(name);
    alias = rawAlias;
    MakeUniqueName(alias);
}

QStringList ZAVDynamicTable::LineWords(const QString &line)
{
    if (line.isEmpty() || line.at(0) == QLatin1Char('#'))
        return QStringList();
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return line.split(space, Qt::SkipEmptyParts);
}

ZAVDynamicTable::Report ZAVDynamicTable::KeepUntilAnswered(Report report)
{
    // The returned function owns a reference to the table, which is let go when the last copy of
    // that function is destroyed.
    std::shared_ptr<ZAVDynamicTable> keep = weak_from_this().lock();
    return [keep, report](bool ok, const QJsonObject &result) { report(ok, result); };
}

void ZAVDynamicTable::Emit(const QJsonObject &event)
{
    if (HasManager())
        emit mgr_->PushData(event);
}
