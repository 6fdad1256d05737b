/*
 * Hands cleaning and device-list requests to the aircraft's data cleaner and relays what the
 * cleaner pushes to the page. Both commands go through WithCleaner, which fetches the device anew
 * for each request and replies with a failure when the device or its cleaner is missing.
 */
#include "ZAVDataCleanView.h"

#include "ZAVDataCleanerMgr.h"
#include "ZAVSafePath.h"
#include "ZAVUavDevice.h"

#include "ZAVLogger.h"

#include <QJsonValue>

ZAVDataCleanView::ZAVDataCleanView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVDataCleanView"))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        ZAV_LOG(Debug) << "can't get the correct device object, please check the file hash in request url";
        return;
    }
    // Without a cleaner at this point no command is registered, even if one appears later.
    if (!device->data_cleaner_mgr)
        return;
    connect(device->data_cleaner_mgr.get(), &ZAVDataCleanerMgr::PushData, this, &ZAVDataCleanView::WriteWebJSON);
    SetCommandTable({
        {"clean_data", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) { OnCleanData(request, reply); }},
        {"book_device_list", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             WithCleaner(reply, [value = request.value(QStringLiteral("VALUE")).toObject()](ZAVDataCleanerMgr &mgr, const Reply &r) {
                 mgr.OnBookDeviceList(value, r);
             });
         }},
    });
}

ZAVDataCleanView::~ZAVDataCleanView() = default;

void ZAVDataCleanView::WithCleaner(const Reply &reply, const std::function<void(ZAVDataCleanerMgr &, const Reply &)> &fn)
{
    // The local shared pointer keeps the device alive until fn returns.
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device || !device->data_cleaner_mgr) {
        reply(Failure(device ? QStringLiteral("no data cleaner") : QStringLiteral("no device")));
        return;
    }
    // The operation gets the reply wrapped by Pending, not the bare one.
    fn(*device->data_cleaner_mgr, Pending(reply));
}

void ZAVDataCleanView::OnCleanData(const QJsonObject &request, const Reply &reply)
{
    QJsonObject value = request.value(QStringLiteral("VALUE")).toObject();
    // The file as it is on disk, links resolved; a name that is no regular file goes on as it is
    // and the manager refuses it with its own answer.
    const QString file = FrontEndInputFile(value.value(QStringLiteral("file_path")).toString());
    // Inserting an empty result would wipe the name that the manager is meant to judge.
    if (!file.isEmpty())
        value.insert(QStringLiteral("file_path"), file);
    WithCleaner(reply, [value](ZAVDataCleanerMgr &mgr, const Reply &r) { mgr.CleanData(value, r); });
}
