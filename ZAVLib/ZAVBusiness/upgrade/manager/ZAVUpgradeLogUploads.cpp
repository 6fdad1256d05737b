/*
 * Sends enciphered log packs to the log service and reports each outcome to its requester. Start
 * registers an upload as device work and keeps it in uploads_ under its ticket; the service's
 * answer, a stop of the device work or the destruction of the table then ends its job. Whoever
 * ends an upload by answer or stop first removes it with Take, so the later of the two finds
 * nothing. The job's end handler is the common place for cleaning up, logging and replying.
 */
#include "ZAVUpgradeLogUploads.h"

#include "ZAVLogger.h"
#include "ZAVServerApi.h"

#include <QUrl>

namespace {

QJsonObject Failure(const QString &message)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                       {QStringLiteral("ERROR_MESSAGE"), message}};
}

} // namespace

ZAVUpgradeLogUploads::~ZAVUpgradeLogUploads()
{
    // Revoked first, so that a stop or an answer arriving during the teardown returns before it
    // reaches the table.
    life_.Revoke();
    // Each upload's job ends with its table: its ticket goes and its request hears of it.
    std::map<ZAVDeviceWork::Ticket, std::unique_ptr<Upload>> ending;
    // Emptied by swap, so uploads_ is already empty while the jobs' end handlers run their
    // replies.
    ending.swap(uploads_);
    ending.clear();
}

void ZAVUpgradeLogUploads::Start(const QByteArray &enciphered, const Fields &fields, ReplyCallback reply)
{
    auto *api = new ZAVServerApi();
    // The pack holds the service log and the device's identity: it never goes in clear.
    const QUrl base(api->BaseUrl());
    if (base.scheme() != QLatin1String("https") || base.host().isEmpty()) {
        delete api;
        ZAV_LOG(Error) << "upgrade log not sent: the log service is not an https address | host: " << base.host();
        if (reply)
            reply(Failure(QStringLiteral("the log service is not an https address")));
        return;
    }
    const ZAVLifeWatch life = life_.Watch();
    auto upload = std::make_unique<Upload>();
    Upload *raw = upload.get();
    raw->api = api;
    // The end handler is built before Admit has given out a ticket, so both closures share this
    // slot, which is filled afterwards.
    auto ticketSlot = std::make_shared<ZAVDeviceWork::Ticket>(0);
    tagDEVICE_ATTRIBUTE *device = &device_;
    // The upload's one end: the service's answer, a stop of the device's work (cancelled, or the
    // device gone), or the end of this table (the service's late answer then never comes).
    raw->job = std::make_unique<ZAVJob>(nullptr, [raw, device, ticketSlot, reply](const ZAVJob::Result &result) {
        ZAVDeviceWork(device).End(*ticketSlot);
        QJsonObject answer = raw->answer;
        if (result.end == ZAVJob::End::OwnerGone) {
            // Deleted at once here, so no answer can follow; on the other ends deleteLater is
            // used, as the handler may be running inside a callback of this very object.
            delete raw->api;
            answer = Failure(QStringLiteral("upgrade manager gone"));
        } else {
            raw->api->deleteLater();
            if (result.end == ZAVJob::End::Cancelled || result.end == ZAVJob::End::DeviceGone)
                answer = Failure(QStringLiteral("upgrade log upload stopped"));
        }
        raw->api = nullptr;
        // "success" begins with s and "failure" does not; an answer without the field is logged as
        // failed too, with missing codes shown as 0.
        if (!answer.value(QStringLiteral("ERROR")).toString().startsWith(QLatin1String("s")))
            ZAV_LOG(Error) << "upgrade log upload failed | type: " << answer.value(QStringLiteral("ERROR_TYPE_CODE")).toInt()
                           << ", sub code: " << answer.value(QStringLiteral("ERROR_SUB_CODE")).toInt();
        if (reply)
            reply(answer);
    });
    const ZAVDeviceWork::Ticket ticket =
        ZAVDeviceWork(&device_).Admit(ZAVDeviceWork::Kind::Upload, [this, life, ticketSlot](ZAVJob::End why) {
            if (!life.IsAlive())
                return;
            // The local pointer keeps the upload alive until its job has ended, since the handler
            // still works on it.
            if (const std::unique_ptr<Upload> stopped = Take(*ticketSlot)) {
                if (why == ZAVJob::End::DeviceGone)
                    stopped->job->DeviceGone();
                else
                    stopped->job->Cancel();
            }
        });
    *ticketSlot = ticket;
    // Stored before the request is sent, so an answer that comes within the call is found by Take.
    uploads_[ticket] = std::move(upload);
    ZAV_LOG(Info) << "upgrade log upload to " << base.host() << ", " << enciphered.size() << " bytes";
    api->ApiFirmwareUpgradeLog(enciphered, fields.userId, fields.product, fields.firmwareVersion, fields.serialNumber,
                               fields.appType, fields.appVersion, [this, life, ticket](bool ok, const QJsonObject &answer) {
                                   if (!life.IsAlive())
                                       return;
                                   const std::unique_ptr<Upload> done = Take(ticket);
                                   if (!done)
                                       return;
                                   // Filled in before the job ends, because the end handler copies
                                   // raw->answer for the reply. The insert below overwrites any
                                   // ERROR value the service sent, so ok alone decides it.
                                   done->answer = answer;
                                   done->answer.insert(QStringLiteral("ERROR"),
                                                       ok ? QStringLiteral("success") : QStringLiteral("failure"));
                                   if (ok)
                                       done->job->Succeed();
                                   else
                                       done->job->Fail(0, QStringLiteral("the log service refused the upload"));
                               });
}

// Moves the upload out of the table and gives it to the caller; null means that it has already
// been taken.
std::unique_ptr<ZAVUpgradeLogUploads::Upload> ZAVUpgradeLogUploads::Take(ZAVDeviceWork::Ticket ticket)
{
    const auto it = uploads_.find(ticket);
    if (it == uploads_.end())
        return nullptr;
    std::unique_ptr<Upload> upload = std::move(it->second);
    uploads_.erase(it);
    return upload;
}
