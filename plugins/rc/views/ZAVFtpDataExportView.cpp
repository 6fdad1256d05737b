/*
 * Serves the export page by giving the shared export command table access to this controller. The
 * translation of directory texts is delegated to the same shared code. Exporter events are relayed
 * to the socket directly.
 */
#include "ZAVFtpDataExportView.h"

#include "ZAVDataExporterInterface.h"
#include "ZAVExportPageCommands.h"
#include "ZAVRcDevice.h"

#include <QDesktopServices>
#include <QUrl>

int ZAVFtpDataExportView::DirCode(const QString &command, const QJsonValue &dir)
{
    return ZAVExportPageCommands::DirCode(command, dir);
}

QJsonObject ZAVFtpDataExportView::WithType(const QString &command, const QJsonObject &request)
{
    return ZAVExportPageCommands::WithType(command, request);
}

ZAVFtpDataExportView::ZAVFtpDataExportView(QWebSocket *socket, QObject *parent)
    : ZAVRcView(socket, parent, "ZAVFtpDataExportView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    if (!device)
        return;
    // Without an exporter the commands are still set up; only the event relay is left out.
    if (device->data_exporter)
        connect(device->data_exporter.get(), &ZAVDataExporterInterface::PushData, this, &ZAVFtpDataExportView::WriteWebJSON);
    SetCommandTable(ZAVExportPageCommands::Table(
        [this]() {
            // Fetches the device again on each call, so the table does not keep the controller
            // alive. If it is gone, the target goes back without a device, exporter or serial
            // number.
            ZAVExportPageCommands::Target target;
            if (const std::shared_ptr<ZAVRcDevice> d = Device()) {
                target.device = true;
                target.exporter = d->data_exporter;
                target.serialNumber = d->Attribute().sn;
            }
            return target;
        },
        [](const QString &folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }));
}
