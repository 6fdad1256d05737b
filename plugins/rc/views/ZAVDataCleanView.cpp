/*
 * Connects the data-clean page to the controller's cleaner manager. Requests go from the socket to
 * the manager with their value and a writer for the answer, while the manager's own events are
 * relayed to the page. Without a device at construction, no command is registered.
 */
#include "ZAVDataCleanView.h"

#include "ZAVDataCleanerMgr.h"
#include "ZAVRcDevice.h"

ZAVDataCleanView::ZAVDataCleanView(QWebSocket *socket, QObject *parent) : ZAVRcView(socket, parent, "ZAVDataCleanView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    if (!device)
        return;
    // A controller that cleans no data still has the page's two commands, each answered with a
    // failure.
    if (device->data_cleaner_mgr)
        connect(device->data_cleaner_mgr.get(), &ZAVDataCleanerMgr::PushData, this, &ZAVDataCleanView::WriteWebJSON);
    // Looks the manager up for each request. When there is none it has already answered, so a
    // caller that gets null must not write again.
    const auto cleaner = [](ZAVRcDevice &d, const SafeWriter &w) {
        if (!d.data_cleaner_mgr)
            w(Failure(QStringLiteral("no data-clean manager")));
        return d.data_cleaner_mgr.get();
    };
    Register({
        {"clean_data",
         [cleaner](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) {
             if (ZAVDataCleanerMgr *mgr = cleaner(d, w))
                 mgr->CleanData(ValueOf(r), w);
         }},
        {"book_device_list",
         [cleaner](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) {
             if (ZAVDataCleanerMgr *mgr = cleaner(d, w))
                 mgr->OnBookDeviceList(ValueOf(r), w);
         }},
    });
}
