/*
 * Joins a page to the aircraft's ADS-B log exporter: status events go straight to the page, and
 * one command, "ExportLog", starts an export into a folder. The exporter is looked up at
 * construction for the events and again for each request, since the aircraft may go in between.
 */
#include "ZAVLogExportAdsbView.h"

#include "ZAVAdsbLogExporter.h"
#include "ZAVSafePath.h"
#include "ZAVUavDevice.h"

#include "ZAVLogger.h"

#include <QJsonValue>

ZAVLogExportAdsbView::ZAVLogExportAdsbView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVLogExportAdsbView"))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device || !device->adsb_log_exporter)
        return;
    connect(device->adsb_log_exporter.get(), &ZAVAdsbLogExporter::PushStatus, this, &ZAVLogExportAdsbView::WriteWebJSON);
    SetCommandTable({
        {"ExportLog", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) { OnExportLog(request, reply); }},
    });
}

ZAVLogExportAdsbView::~ZAVLogExportAdsbView() = default;

void ZAVLogExportAdsbView::OnExportLog(const QJsonObject &request, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    const std::shared_ptr<ZAVAdsbLogExporter> exporter = device ? device->adsb_log_exporter : nullptr;
    if (!exporter) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // Read beside "CMD" only, never from "VALUE".
    const QString named = request.value(QStringLiteral("PATH")).toString();
    const QString folder = FrontEndOutputFolder(named);
    // Empty is the sign of refusal; the log shows the text as the page sent it.
    if (folder.isEmpty()) {
        ZAV_LOG(Error) << "ADS-B logs refused: no folder to write into at \"" << named << "\"";
        reply(Failure(QStringLiteral("the export folder is no folder that can be written into")));
        return;
    }
    // Passes the folder that came out of the check, not the page's own text.
    exporter->DoExportLog(folder, Pending(reply));
}
