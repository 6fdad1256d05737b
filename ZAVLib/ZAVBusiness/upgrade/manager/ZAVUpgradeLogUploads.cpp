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
    life_.Revoke();
    std::map<ZAVDeviceWork::Ticket, Job> ending;
    ending.swap(jobs_);
    for (auto &entry : ending) {
        ZAVDeviceWork(&device_).End(entry.first);
        delete entry.second.api;
        if (entry.second.reply)
            entry.second.reply(Failure(QStringLiteral("upgrade manager gone")));
    }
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
    auto ticketSlot = std::make_shared<ZAVDeviceWork::Ticket>(0);
    const ZAVDeviceWork::Ticket ticket =
        ZAVDeviceWork(&device_).Admit(ZAVDeviceWork::Kind::Upload, [this, life, ticketSlot](ZAVJob::End) {
            if (life.IsAlive())
                Finish(*ticketSlot, Failure(QStringLiteral("upgrade log upload stopped")), false);
        });
    *ticketSlot = ticket;
    jobs_[ticket] = Job{api, std::move(reply)};
    ZAV_LOG(Info) << "upgrade log upload to " << base.host() << ", " << enciphered.size() << " bytes";
    api->ApiFirmwareUpgradeLog(enciphered, fields.userId, fields.product, fields.firmwareVersion, fields.serialNumber,
                               fields.appType, fields.appVersion, [this, life, ticket](bool ok, const QJsonObject &answer) {
                                   if (!life.IsAlive())
                                       return;
                                   QJsonObject reply = answer;
                                   reply.insert(QStringLiteral("ERROR"),
                                                ok ? QStringLiteral("success") : QStringLiteral("failure"));
                                   Finish(ticket, reply, true);
                               });
}

void ZAVUpgradeLogUploads::Finish(ZAVDeviceWork::Ticket ticket, const QJsonObject &answer, bool endTicket)
{
    const auto it = jobs_.find(ticket);
    if (it == jobs_.end())
        return;
    Job job = std::move(it->second);
    jobs_.erase(it);
    if (endTicket)
        ZAVDeviceWork(&device_).End(ticket);
    job.api->deleteLater();
    if (!answer.value(QStringLiteral("ERROR")).toString().startsWith(QLatin1String("s")))
        ZAV_LOG(Error) << "upgrade log upload failed | type: " << answer.value(QStringLiteral("ERROR_TYPE_CODE")).toInt()
                       << ", sub code: " << answer.value(QStringLiteral("ERROR_SUB_CODE")).toInt();
    if (job.reply)
        job.reply(answer);
}
