/*
 * Relays the exporter's events to the page's socket and installs the shared export commands in
 * place of rows of its own. The connection is made once, to the exporter present at construction.
 */
#include "ZAVFtpDataExportView.h"

#include "ZAVChargingCaseDevice.h"
#include "ZAVDataExporterInterface.h"
#include "ZAVExportPageCommands.h"

#include <QDesktopServices>
#include <QUrl>

ZAVFtpDataExportView::ZAVFtpDataExportView(QWebSocket *socket, QObject *parent)
    : ZAVChargingCaseView(socket, parent, "ZAVFtpDataExportView")
{
    const std::shared_ptr<ZAVChargingCaseDevice> device = Device();
    if (device && device->data_exporter)
        connect(device->data_exporter.get(), &ZAVDataExporterInterface::PushData, this, &ZAVFtpDataExportView::WriteWebJSON);
    SetCommandTable(ZAVExportPageCommands::Table(
        [this]() {
            // Filled anew on each call, so a command sees the current exporter and serial number;
            // without a device the target keeps its defaults.
            ZAVExportPageCommands::Target target;
            if (const std::shared_ptr<ZAVChargingCaseDevice> d = Device()) {
                target.device = true;
                target.exporter = d->data_exporter;
                target.serialNumber = d->Attribute().sn;
            }
            return target;
        },
        [](const QString &folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }));
}
