#pragma once
#include "ZAVDeviceWork.h"
#include "ZAVLifeToken.h"

#include <QByteArray>
#include <QJsonObject>

#include <functional>
#include <map>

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
    size_t Running() const { return jobs_.size(); }

private:
    struct Job
    {
        ZAVServerApi *api = nullptr; // owned; deleted later, as its own callback may be running
        ReplyCallback reply;
    };
    // Ends the job once: its ticket goes, its request is answered.
    void Finish(ZAVDeviceWork::Ticket ticket, const QJsonObject &answer, bool endTicket);

    tagDEVICE_ATTRIBUTE &device_;
    std::map<ZAVDeviceWork::Ticket, Job> jobs_;
    ZAVLifeToken life_;
};
