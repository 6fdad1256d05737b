/*
 * Runs one whole-kind export at a time for a device and sees that it is answered once, however it
 * ends. ExportDataFiles gets a ticket from the device's work record, parks the reply in m_pending,
 * enters the file page and hands over to the base's ExportKind. Success, failure and the loss of
 * the device all come back through Answer, which gives up the ticket and sends the parked reply.
 */
#include "ZAVFtpDataExporter7.h"

#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

namespace {
const QStringList kOldFirmwareLogs{QStringLiteral("upgrade00.log"), QStringLiteral("fatal.log"),
                                   QStringLiteral("netdev.log"), QStringLiteral("usb_monitor_hub.log")};
} // namespace

ZAVFtpDataExporter7::ZAVFtpDataExporter7(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute,
                                         const QString &oldFirmwareProduct)
    : ZAVFtpDataExporter1(std::move(attribute)), m_oldFirmwareProduct(oldFirmwareProduct)
{
}

ZAVFtpDataExporter7::~ZAVFtpDataExporter7()
{
    // Revoked before answering, so that guarded callbacks arriving during the rest of the
    // destruction no longer reach this object.
    m_run.Revoke();
    if (m_pending)
        Answer(Failure(QStringLiteral("the device is gone")));
    else
        ZAVDeviceWork(m_attribute.get()).End(m_ticket);
}

bool ZAVFtpDataExporter7::IsOldFirmware() const
{
    return !m_oldFirmwareProduct.isEmpty() && m_attribute->device_name == m_oldFirmwareProduct
           && m_attribute->version.packed < kNewFirmware;
}

ZAVFtpDataExporter1::FileList ZAVFtpDataExporter7::FilterLogFiles(const FileList &list)
{
    auto kept = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    if (!list)
        return kept;
    for (const tagFTP_FILE_INFO &entry : *list)
        if (!kOldFirmwareLogs.contains(entry.name))
            kept->push_back(entry);
    return kept;
}

void ZAVFtpDataExporter7::OnFolderListed(tagFTP_FILE_INFO &folder)
{
    // The hook runs before the folder's entries are walked, so the dropped first entry adds
    // nothing to the sizes.
    if (IsOldFirmware() && folder.name == QLatin1String("1860_state") && folder.children && !folder.children->empty())
        folder.children->pop_front();
}

QStringList ZAVFtpDataExporter7::SkippedNames(uint8_t) const
{
    return IsOldFirmware() ? kOldFirmwareLogs : QStringList();
}

void ZAVFtpDataExporter7::ExportDataFiles(const QJsonObject &request, Reply reply)
{
    ZAVDeviceWork work(m_attribute.get());
    if (m_pending) {
        ZAV_LOG(Warning) << "an export of this device is still running: refused";
        if (reply)
            reply(Failure(QStringLiteral("an export of this device is running")));
        return;
    }
    // Every export has a watch of its own: what an export that was stopped still brings (the file
    // page entered late, its cancelled job's end) reaches nobody.
    m_run.Renew();
    const ZAVLifeWatch run = m_run.Watch();
    m_ticket = work.Admit(ZAVDeviceWork::Kind::Export, run.Guard([this](ZAVJob::End) {
        // Renewing first cuts off the guarded answer of ExportKind. Whatever CancelExport provokes
        // there is dropped, and the caller hears the one failure sent below.
        m_run.Renew();
        CancelExport();
        Answer(Failure(QStringLiteral("export stopped")));
    }));
    if (m_ticket == 0) {
        if (reply)
            reply(Failure(QStringLiteral("the device is busy")));
        return;
    }
    // Parked after admission, so a refused request never fills the slot that marks an export as
    // running.
    m_pending = std::move(reply);
    EnterFilePage(run.Guard([this, run, request](bool entered) {
        if (!entered) {
            Answer(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}, {QStringLiteral("ERROR_STEP_CODE"), 1}});
            return;
        }
        ExportKind(request, run.Guard([this](const QJsonObject &answer) { Answer(answer); }));
    }));
}

void ZAVFtpDataExporter7::Answer(const QJsonObject &answer)
{
    ZAVDeviceWork(m_attribute.get()).End(m_ticket);
    // Ticket and slot are both cleared before the reply runs, so a caller that starts its next
    // export from inside the reply is not refused because of this one.
    m_ticket = 0;
    const Reply reply = std::move(m_pending);
    m_pending = nullptr;
    if (reply)
        reply(answer);
}

QJsonObject ZAVFtpDataExporter7::Failure(const QString &why)
{
    // The front end reads the failure alone; why is the log's.
    ZAV_LOG(Warning) << "export failed: " << why;
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")}};
}
