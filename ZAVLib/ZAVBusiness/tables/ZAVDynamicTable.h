#pragma once
#include "ZAVExport.h"
#include "ZAVLifeToken.h"

#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class ZAVControllerCommandSet;
class ZAVDynamicTableMgr;

// One device table as its attribute reply describes it.
struct tagTABLE_ATTR
{
    uint16_t table_index = 0;
    uint32_t item_count = 0;
    uint32_t hash = 0;
};

// An item: its device table and its position in it.
struct ZAVItemKey
{
    uint16_t table_index = 0;
    uint16_t item_id = 0;

    bool operator<(const ZAVItemKey &o) const
    {
        return table_index != o.table_index ? table_index < o.table_index : item_id < o.item_id;
    }
    bool operator==(const ZAVItemKey &o) const { return table_index == o.table_index && item_id == o.item_id; }
};

// Base of the tables that the device describes at run time. The manager drives a read through
// the virtual steps in this order: Clear, ReadTableAttr (table 0), ReadItem once every table has
// its attributes, ParseConfigLine for each template line, RebuildIndex; ToJson whenever it
// publishes. Reports of the read use the lower-case error keys; front-end answers the upper-case
// ones.
//
// Every device answer is taken only while the table lives: a read's answers also only while that
// read is the current one (Clear starts a new one), so answers of an abandoned read change
// nothing. Front-end operations keep their answers across reads, and keep the table alive until
// they are answered.
//
// A table may be held longer than its manager (a caller keeps the shared pointer): once the
// manager is gone the table does nothing at all, sends no request, decodes no push and gives no
// event or answer; it only waits to be released.
class ZAV_EXPORT ZAVDynamicTable : public QObject, public std::enable_shared_from_this<ZAVDynamicTable>
{
    Q_OBJECT
public:
    using Report = std::function<void(bool ok, const QJsonObject &result)>;
    // (false, percent, {}) progress tick; (true, -1, {}) all items done; (false, -1, error).
    using Report3 = std::function<void(bool ok, int code, const QJsonObject &result)>;

    explicit ZAVDynamicTable(ZAVDynamicTableMgr *mgr);
    ~ZAVDynamicTable() override;

    virtual void ReadTableAttr(uint16_t tableIndex, Report report) = 0;
    virtual void ReadItem(Report3 report) = 0;
    virtual void ParseConfigLine(const QString &line) = 0;
    virtual void RebuildIndex() = 0;
    virtual void ToJson(QJsonObject &out) = 0;
    virtual void Clear();
    virtual bool HasItem(const QString &name) const;
    virtual void SetCommandSet(std::shared_ptr<ZAVControllerCommandSet> cmdSet);

    uint32_t TotalItems() const { return total_items_; }
    uint32_t DoneItems() const { return done_items_; }
    const std::vector<tagTABLE_ATTR> &TableAttrs() const { return table_attrs_; }

    // Limits on what a device may announce: item ids are 16-bit, and a device that answers
    // every table index must not keep the enumeration going for ever.
    static constexpr uint32_t kMaxItemsPerTable = 65536;
    static constexpr uint32_t kMaxDeviceTables = 256;

    // Error objects of the table reads.
    static QJsonObject DeviceError(int code);       // type 1: the device's code, 0 for no reply
    static QJsonObject MalformedAnswer();           // type 4, 11: a reply or record refused
    // Front-end error objects.
    static QJsonObject FrontDeviceError(int code);
    static QJsonObject FrontNoSuchItem();           // type 4, 9

protected:
    void ItemDone(const Report3 &report);
    // Keeps one table's attributes when the device announces them within the limits; otherwise
    // logs the refusal under what (the request's name), reports a malformed answer and is false.
    bool AcceptTableAttr(const char *what, uint16_t tableIndex, const tagTABLE_ATTR &attr, const Report &report);
    // How many items the table attributes announce, all tables together.
    uint64_t AnnouncedItems() const;
    // Calls request(tableIndex, i) for every item the attributes announce; with none at all the
    // item stage ends at once.
    template <typename Request>
    void RequestEveryItem(const Report3 &report, Request request)
    {
        if (AnnouncedItems() == 0) {
            ItemDone(report);
            return;
        }
        for (const tagTABLE_ATTR &a : table_attrs_) {
            for (uint32_t i = 0; i < a.item_count; ++i)
                request(a.table_index, i);
        }
    }
    // The name of an item from the text after an attribute reply's header (name, or
    // alias|name), made unique. The reply must hold the header.
    QString ItemNameAfter(const std::vector<char> &reply, size_t header);
    // Sends the unlock value 0; one report.
    void UnlockTable(Report report);
    void MakeUniqueName(QString &name);
    // Name and alias of an item from its name text (name, or name|alias), both made unique.
    void SplitNameText(const QString &text, QString &rawName, QString &rawAlias, QString &name, QString &alias);
    // The whitespace-separated words of a template line; empty for a blank or comment line.
    static QStringList LineWords(const QString &line);
    // A front-end answer that keeps the table alive until it has been given: a table replaced
    // (by a module switch) while the device still works on a request answers all the same.
    Report KeepUntilAnswered(Report report);
    // Emits an event through the manager (dropped once it is gone).
    void Emit(const QJsonObject &event);
    // False once the manager is gone: every entry point then returns at once.
    bool HasManager() const { return mgr_life_.IsAlive(); }

    // Watches for the current read's answers and for the table's own life.
    ZAVLifeWatch ReadWatch() const { return read_life_.Watch(); }
    ZAVLifeWatch Watch() const { return life_.Watch(); }

    QSet<QString> used_names_;
    std::vector<tagTABLE_ATTR> table_attrs_;
    std::map<QString, ZAVItemKey> origin_index_;
    std::map<QString, ZAVItemKey> name_index_;
    uint32_t total_items_ = 0;
    uint32_t done_items_ = 0;
    std::shared_ptr<ZAVControllerCommandSet> cmd_set_;

private:
    // Used only while the watch on the manager's token lives.
    ZAVDynamicTableMgr *mgr_;
    ZAVLifeWatch mgr_life_;
    ZAVLifeToken life_;
    ZAVLifeToken read_life_;
};
