/*
 * Drives the one-click exporter through steps that finish later, for a single page. A listing
 * leads on to the folder sizes; a download leads to OnDownloaded and then OnCompressed, with the
 * page's reply carried along, so one request may be answered more than once. Callbacks hold a life
 * watch and do nothing once the view is gone, and later steps fetch the exporter again through
 * CurrentExporter. m_sdCard links the listing, which sets it, with the exit command and the
 * destructor, which act only while it is set.
 */
#include "ZAVFtpDataOneClickExportView.h"

#include "ZAVFtpDataOneClickExporter.h"
#include "ZAVSafePath.h"
#include "ZAVUavDevice.h"

#include "ZAVLogger.h"

namespace {

// The page and the exporter use the same key for the folder, so MakeFolder can replace it in
// place.
const QString kSavePath = QStringLiteral("save_path");

using Reply = ZAVWebSocketHandler::Reply;
using OneClick = ZAVFtpDataOneClickExporter;

// The folder under "save_path" made, and put back in canonical form; false (and the request
// answered) when it cannot be one.
bool MakeFolder(QJsonObject &value, const Reply &reply)
{
    QString why;
    const QString folder = FrontEndOutputFolder(value.value(kSavePath).toString(), &why);
    // Empty means refused, whatever the reason in why. The request is answered here, so callers
    // just return on false.
    if (folder.isEmpty()) {
        ZAV_LOG(Warning) << "export folder refused: " << why;
        reply(ZAVUavDeviceView::Failure(QStringLiteral("export folder refused: %1").arg(why)));
        return false;
    }
    value.insert(kSavePath, folder);
    return true;
}

} // namespace

QJsonObject ZAVFtpDataOneClickExportView::ExportArguments(const QJsonObject &value)
{
    // A "VALUE" with dir "SYSTEM", save_path "/tmp/x" and SAVE_TYPE 1 becomes type 12, save_path
    // "/tmp/x" and save_type 1.
    QJsonObject out;
    // The page writes this one word in lower case; "DIR" is another key.
    if (value.value(QStringLiteral("dir")) == QLatin1String("SYSTEM"))
        out.insert(QStringLiteral("type"), 12);
    out.insert(kSavePath, value.value(kSavePath));
    // A field the page left out is an undefined value, and inserting that adds no key.
    out.insert(QStringLiteral("save_type"), value.value(QStringLiteral("SAVE_TYPE")));
    return out;
}

ZAVFtpDataOneClickExportView::ZAVFtpDataOneClickExportView(QWebSocket *socket, QObject *parent)
    : ZAVUavDeviceView(socket, parent, "ZAVFtpDataOneClickExportView")
{
    if (!HasDevice())
        return;
    using Handler = void (ZAVFtpDataOneClickExportView::*)(OneClick &, const QJsonObject &, const Reply &);
    // A command run by the device's one-click exporter; a device without one answers a failure.
    const auto command = [](const char *name, std::function<void(OneClick &, const QJsonObject &, const Reply &)> run) {
        return Command{name, [run](ZAVUavDevice &device, const QJsonObject &request, const Reply &reply) {
                           // Held for the call: the exporter may answer at once and let the page go.
                           const std::shared_ptr<OneClick> exporter = device.one_click_exporter;
                           if (!exporter) {
                               reply(Failure(QStringLiteral("the device has no one-click exporter")));
                               return;
                           }
                           run(*exporter, request, reply);
                       }};
    };
    // Adapts a member handler to the form command expects. command is held by reference because
    // view is used only inside this constructor; the inner lambda outlives it and so copies this
    // and handler.
    const auto view = [this, &command](const char *name, Handler handler) {
        return command(name, [this, handler](OneClick &e, const QJsonObject &r, const Reply &w) { (this->*handler)(e, r, w); });
    };
    Register({
        command("enter_sd_card_mode", [](OneClick &e, const QJsonObject &, const Reply &w) { e.EnterSdCardMode(w); }),
        command("get_file_list", [this](OneClick &e, const QJsonObject &, const Reply &w) { OnGetFileList(e, w); }),
        view("download_file_list", &ZAVFtpDataOneClickExportView::OnDownloadFileList),
        command("exit_sd_card_mode", [this](OneClick &e, const QJsonObject &, const Reply &w) { OnExitSdCardMode(e, w); }),
        {"get_info", [](ZAVUavDevice &d, const QJsonObject &, const Reply &w) { w(DeviceInfo(d)); }},
        view("export_all_data_file", &ZAVFtpDataOneClickExportView::OnExportAllDataFile),
    });
}

ZAVFtpDataOneClickExportView::~ZAVFtpDataOneClickExportView()
{
    // A page closed in SD-card mode takes the aircraft out of it, unless the aircraft has gone.
    if (m_sdCard) {
        // The exporter is looked up now, as the aircraft may have gone since the listing. No reply
        // is passed, since the page is closing.
        if (const std::shared_ptr<OneClick> exporter = CurrentExporter())
            exporter->ExitSdCardMode(nullptr);
    }
    m_sdCard = false;
}

// Asks for the device on every call, so a step that ends after the aircraft has gone finds null
// here.
std::shared_ptr<ZAVFtpDataOneClickExporter> ZAVFtpDataOneClickExportView::CurrentExporter() const
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    return device ? device->one_click_exporter : nullptr;
}

void ZAVFtpDataOneClickExportView::Feed(ZAVFtpDataOneClickExporter &exporter)
{
    // Qt delivers an event once per connection, so connecting again without this would send the
    // page each event twice. On the first call there is nothing to disconnect, which does no harm.
    disconnect(&exporter, &OneClick::PushData, this, &ZAVFtpDataOneClickExportView::WriteWebJSON);
    connect(&exporter, &OneClick::PushData, this, &ZAVFtpDataOneClickExportView::WriteWebJSON);
}

void ZAVFtpDataOneClickExportView::OnGetFileList(ZAVFtpDataOneClickExporter &exporter, const Reply &reply)
{
    // Set before the exporter is asked, not when the listing succeeds: a page closed while the
    // listing still runs must also take the aircraft out of the mode.
    m_sdCard = true;
    // The exporter may call back after the page is deleted. The watch is captured by value and
    // tested before anything of this is touched.
    const ZAVLifeWatch life = Life();
    exporter.GetFileList([this, life, reply](const QJsonObject &result) {
        if (!life)
            return;
        reply(result);
        // Fetched again instead of capturing the exporter from the command, because the device may
        // have gone while the listing ran.
        const std::shared_ptr<OneClick> current = CurrentExporter();
        if (!current)
            return;
        // Connected before the sizes are started, so that their first event already reaches the
        // page.
        Feed(*current);
        // The sizes come as events; the request has its answer already.
        current->GenerateDataFileListSize(reply);
    });
}

void ZAVFtpDataOneClickExportView::OnDownloadFileList(ZAVFtpDataOneClickExporter &exporter, const QJsonObject &request,
                                                      const Reply &reply)
{
    QJsonObject value = ValueOf(request);
    if (!MakeFolder(value, reply))
        return;
    // DownloadFileList takes the whole request and not just its "VALUE", so the value with the
    // made folder is put back into a copy of the request.
    QJsonObject handed = request;
    handed.insert(QStringLiteral("VALUE"), value);
    Feed(exporter);
    const ZAVLifeWatch life = Life();
    // Only the success flag is used; OnDownloaded writes the answer for a failure itself.
    exporter.DownloadFileList(handed, [this, life, reply](bool ok, const QJsonObject &) {
        if (life)
            OnDownloaded(ok, reply);
    });
}

// Second step of a download, reached from the exporter's callback. Failure ends the chain with a
// fixed answer; success sends nothing yet and starts the compression, whose result is what the
// page hears.
void ZAVFtpDataOneClickExportView::OnDownloaded(bool ok, const Reply &reply)
{
    if (!ok) {
        reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                          {QStringLiteral("ERROR_TYPE_CODE"), 5},
                          {QStringLiteral("ERROR_SUB_CODE"), 4}});
        return;
    }
    const std::shared_ptr<OneClick> exporter = CurrentExporter();
    if (!exporter) {
        reply(Failure(QStringLiteral("the device is gone")));
        return;
    }
    // Compression finishes later too, so its callback needs a watch of its own.
    const ZAVLifeWatch life = Life();
    exporter->CompressDataFile([this, life, reply](bool compressed, const QJsonObject &result) {
        if (life)
            OnCompressed(compressed, result, reply);
    });
}

void ZAVFtpDataOneClickExportView::OnCompressed(bool ok, const QJsonObject &result, const Reply &reply)
{
    // A failed compression is the exporter's failure answer (its code and message).
    reply(result);
    if (!ok)
        return;
    // Another answer to the same request, sent after the compression's result; the order is part
    // of what the page sees.
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
    const std::shared_ptr<OneClick> exporter = CurrentExporter();
    // The sizes are asked for only when the exporter has not pushed them, so the page does not get
    // them twice.
    if (exporter && !exporter->SizesPushed())
        exporter->GenerateDataFileListSize(reply);
}

void ZAVFtpDataOneClickExportView::OnExitSdCardMode(ZAVFtpDataOneClickExporter &exporter, const Reply &reply)
{
    if (!m_sdCard) {
        reply(Failure(QStringLiteral("the page has not put the aircraft into SD-card mode")));
        return;
    }
    exporter.ExitSdCardMode(reply);
    // Cleared without waiting for the outcome: the destructor then does not ask a second time, and
    // another exit command gets the failure above until a new listing.
    m_sdCard = false;
}

void ZAVFtpDataOneClickExportView::OnExportAllDataFile(ZAVFtpDataOneClickExporter &exporter, const QJsonObject &request,
                                                       const Reply &reply)
{
    QJsonObject value = ExportArguments(ValueOf(request));
    if (!MakeFolder(value, reply))
        return;
    // Done only once the folder is accepted, and before the export starts, so its events find the
    // page connected.
    Feed(exporter);
    exporter.ExportAllDataFile(value, reply);
}
