#pragma once
#include "ZAVDynamicTable.h"
#include "value_wrapper.h"

#include <QByteArray>

#include <vector>

// One parameter of the device.
struct ZAV_EXPORT tagDATA_DETAIL
{
    QString name;
    QString alias;
    QString origin_name;
    QString origin_alias;
    std::shared_ptr<value_wrapper> value;
    std::shared_ptr<value_wrapper> write_value;
    std::shared_ptr<value_wrapper> max;
    std::shared_ptr<value_wrapper> min;
    std::shared_ptr<value_wrapper> def;
    QByteArray attribute_header;    // the first 21 bytes of the item attribute as received
    QString raw_name;
    QString raw_alias;

    // Sets the write value from the text and appends its bytes to the request; logs when the
    // text does not survive the conversion (a fraction for an integer parameter).
    void fill_dbuiler(const QString &text, std::vector<char> &request);
};

// The device's settable parameters: enumerated with their attributes and values during a read,
// then read, written and reset by name. A write whose value the parameter's type cannot hold (out
// of its range, or no number at all) is refused before anything is sent.
class ZAV_EXPORT ZAVDynamicParamTable : public ZAVDynamicTable
{
    Q_OBJECT
public:
    explicit ZAVDynamicParamTable(ZAVDynamicTableMgr *mgr);

    void ReadTableAttr(uint16_t tableIndex, Report report) override;
    void ReadItem(Report3 report) override;
    void ParseConfigLine(const QString &line) override;
    void RebuildIndex() override;
    void ToJson(QJsonObject &out) override;
    void Clear() override;
    bool HasItem(const QString &name) const override;

    void Read(const QString &name, Report report);
    void Write(const QString &name, const QString &value, Report report);
    void Reset(const QString &name, Report report);

    const std::map<ZAVItemKey, tagDATA_DETAIL> &Items() const { return items_; }

    // The attribute header and the value's offset in a value reply.
    static constexpr int kAttrHeader = 20;
    static constexpr int kValueOffset = 4;

private:
    void ReadItemValue(ZAVItemKey key, Report3 report);
    void TakeAttribute(ZAVItemKey key, const std::vector<char> &reply, const Report3 &report);
    // The item of a name, or null after logging "<op> <name>, but ... not exist".
    tagDATA_DETAIL *Find(const QString &name, const char *op, ZAVItemKey &key);
    // The item of a request from the front end, or null after answering that there is none or
    // no device to ask.
    tagDATA_DETAIL *Target(const QString &name, const char *op, ZAVItemKey &key, const Report &report);
    // A value reply holds exactly the value after four leading bytes; true when it was taken.
    bool TakeValue(tagDATA_DETAIL &item, const std::vector<char> &reply);
    // Read with one unlock-and-retry at most when the device answers 12.
    void ReadOnce(const QString &name, bool mayUnlock, Report report);
    // The front-end answer to a value reply: the value taken, or a refused reply.
    void AnswerValue(ZAVItemKey key, const std::vector<char> &reply, const Report &report);
    // After a request refused with 12: unlock, then read the value once more; failure is the
    // answer when the unlock fails.
    void UnlockThenRead(const QString &name, const QJsonObject &failure, Report report);

    std::map<ZAVItemKey, tagDATA_DETAIL> items_;
};
