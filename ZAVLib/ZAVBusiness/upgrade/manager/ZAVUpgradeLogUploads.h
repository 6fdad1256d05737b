#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVJob.h"
#include "ZAVLifeToken.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <map>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVServerApi;

// The device's upgrade-log uploads under way, each a job admitted through the device's work
// table: it ends once, with the service's answer, or with a failure when it is cancelled, the
// device goes, or this table goes (the service's late answer then never comes).
class ZAVUpgradeLogUploads
{
public:
    using ReplyCallback = std::function<void(const QJsonObject &reply)>;
    struct Fields
    {
        QByteArray userId, product, firmwareVersion, serialNumber, appType, appVersion;
    };

    explicit ZAVUpgradeLogUploads(tagDEVICE_ATTRIBUTE &device) : device_(device) {}
    ~ZAVUpgradeLogUploads();
    ZAVUpgradeLogUploads(const ZAVUpgradeLogUploads &) = delete;
    ZAVUpgradeLogUploads &operator=(const ZAVUpgradeLogUploads &) = delete;

    // Posts the enciphered pack with the fields. Only over HTTPS: a service address of another
    // scheme is refused before anything is sent.
    void Start(const QByteArray &enciphered, const Fields &fields, ReplyCallback reply);
    size_t Running() const { return uploads_.size(); }

private:
    struct Upload
    {
        ZAVServerApi *api = nullptr; // owned; deleted later, as its own callback may be running
        QJsonObject answer;          // the service's, once it has come
        std::unique_ptr<ZAVJob> job; // last: an upload dropped with the table ends before the rest goes
    };
    // Takes the upload of the ticket out of the table, or null when it is no longer there; its job
    // ends when the caller lets it go, if it has not ended before.
    std::unique_ptr<Upload> Take(ZAVDeviceWork::Ticket ticket);

    tagDEVICE_ATTRIBUTE &device_;
    std::map<ZAVDeviceWork::Ticket, std::unique_ptr<Upload>> uploads_;
    ZAVLifeToken life_;
};
