/*
 * Connects one web socket client to the device manager, the software updater and the upload
 * manager: their signals are written to the client as JSON, and its requests are answered through
 * a command table. The handlers work on process-wide singletons, so clients share one login, one
 * updater and one upload list. Account and update commands hand the reply callback on to their
 * singleton, while upload commands answer here. The constructor makes the connections before it
 * starts the update check.
 */
#include "ZAVGeneralView.h"

#include "FileUploadItem.h"
#include "ZAVDeviceMgr.h"
#include "ZAVFileUploadTaskMgr.h"
#include "ZAVLogin.h"
#include "ZAVSoftUpdater.h"

#include <QJsonArray>

namespace {

// Needs no checks on the way down, as Qt yields an empty object or string for a missing key or
// wrong type. For {"VALUE": {"case_id": "7"}} and "case_id" it gives "7"; with the number 7 in
// place of the text it gives an empty string.
QString ValueText(const QJsonObject &request, const char *key)
{
    return request.value(QStringLiteral("VALUE")).toObject().value(QLatin1String(key)).toString();
}

QJsonObject UploadRefused(const QString &message)
{
    return {{"ERROR", "failed"}, {"VALUE", QJsonObject{{"error_msg", message}}}};
}

// The view speaks one vocabulary.
constexpr ZAVCommandTable::Vocabularies kEvery = ZAVCommandTable::kEveryVocabulary;

} // namespace

ZAVGeneralView::ZAVGeneralView(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
    // Device arrivals and removals, and the plug-ins' own events, reach every general client.
    if (ZAVDeviceMgr *devices = ZAVDeviceMgr::Current()) {
        // Current() does not create a manager, so a view made while there is none gets no device
        // events later either.
        connect(devices, &ZAVDeviceMgr::PushData, this, &ZAVGeneralView::WriteWebJSON);
        // A front end that connects after a device arrived (or a device that was plugged in
        // before the service started) hears of it as if it had just arrived.
        for (const QJsonObject &arrival : devices->PresentDeviceArrivals())
            WriteWebJSON(arrival);
    }
    ZAVSoftUpdater *updater = ZAVSoftUpdater::instance();
    connect(updater, &ZAVSoftUpdater::PushData, this, &ZAVGeneralView::WriteWebJSON);
    ZAVFileUploadTaskMgr &uploads = ZAVFileUploadTaskMgr::instance();
    // Called for each new view, so it has to bear being called again while already started.
    uploads.StartListenTimer();
    connect(&uploads, &ZAVFileUploadTaskMgr::sigReportUploadItemsCnt, this, &ZAVGeneralView::OnReportUploadItemsCnt);
    connect(&uploads, &ZAVFileUploadTaskMgr::sigUpdateItemInfo, this, &ZAVGeneralView::OnUpdateUploadItem);
    SetCommandTable(Commands());
    // Comes after the PushData connection, so that a result emitted during the call still reaches
    // this client.
    updater->Check(QString(), QString());
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneralView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneralView>(socket, parent);
}

ZAVCommandTable ZAVGeneralView::Commands()
{
    // The upload records a front end names by their "case_id".
    const auto byCaseId = [](void (ZAVFileUploadTaskMgr::*operation)(const QString &)) {
        // The operation is captured by value because the handler runs long after byCaseId has
        // returned.
        return [operation](const QJsonObject &request, const Reply &reply) {
            (ZAVFileUploadTaskMgr::instance().*operation)(ValueText(request, "case_id"));
            // The operations return nothing, so "success" means that the call was made, not that a
            // record with this id existed.
            reply({{"ERROR", "success"}});
        };
    };
    return {
        // The account.
        {"login", kEvery, [](const QJsonObject &request, const Reply &reply) { ZAVLogin::instance()->login(request, reply); }},
        {"logout", kEvery, [](const QJsonObject &, const Reply &reply) { ZAVLogin::instance()->logout(reply); }},
        {"get_verify_code", kEvery,
         [](const QJsonObject &, const Reply &reply) { ZAVLogin::instance()->get_verify_code(reply); }},
        {"login_status", kEvery, [](const QJsonObject &, const Reply &reply) { ZAVLogin::instance()->auto_login(reply); }},
        // The software update.
        {"startMandatoryUpgradeDownload", kEvery,
         [](const QJsonObject &, const Reply &reply) { ZAVSoftUpdater::instance()->DownloadPkg(reply); }},
        {"startMandatoryUpgrade", kEvery,
         [](const QJsonObject &, const Reply &reply) { ZAVSoftUpdater::instance()->InstallPkg(reply); }},
        // The file uploads.
        {"start_upload_file", kEvery,
         [](const QJsonObject &request, const Reply &reply) {
             // Checked before the answer: a path that cannot be uploaded is answered as a failure.
             const QString path = ValueText(request, "file_path");
             if (path.isEmpty())
                 return reply(UploadRefused(QStringLiteral("file path is empty!")));
             if (!ZAVFileUploadTaskMgr::IsUploadableFile(path))
                 return reply(UploadRefused(QStringLiteral("file is not a readable regular file!")));
             // Answered before the start, so the client hears of the acceptance ahead of any event
             // the upload causes. It does not mean that the upload has finished.
             reply({{"ERROR", "success"}});
             ZAVFileUploadTaskMgr::instance().StartUploadItem(path);
         }},
        {"cancel_upload_one_record", kEvery, byCaseId(&ZAVFileUploadTaskMgr::CancelUploadItem)},
        {"re_upload_one_record", kEvery, byCaseId(&ZAVFileUploadTaskMgr::ReUploadItem)},
        {"clear_one_upload_record", kEvery, byCaseId(&ZAVFileUploadTaskMgr::RemoveItem)},
        {"clear_all_upload_records", kEvery,
         [](const QJsonObject &, const Reply &reply) {
             ZAVFileUploadTaskMgr::instance().RemoveAllItem();
             reply({{"ERROR", "success"}});
         }},
        {"get_upload_file_list", kEvery,
         [](const QJsonObject &, const Reply &reply) {
             // Without uploads the client still gets "file_list", as an empty array.
             QJsonArray list;
             for (const FileUploadItem &item : ZAVFileUploadTaskMgr::instance().GetUploadItems())
                 list.append(item.ToJson());
             reply({{"ERROR", "success"}, {"VALUE", QJsonObject{{"file_list", list}}}});
         }},
        {"get_uploaded_records", kEvery,
         [](const QJsonObject &, const Reply &reply) {
             // Uses the same "upload_items_cnt" key as the pushed count event, so a client can
             // read both alike.
             reply({{"ERROR", "success"},
                    {"VALUE", QJsonObject{{"upload_items_cnt", ZAVFileUploadTaskMgr::instance().GetUploadItemsCount()}}}});
         }},
        {"open_upload_dlg", kEvery,
         [](const QJsonObject &, const Reply &reply) {
             ZAVFileUploadTaskMgr::instance().OpenUploadWindow();
             reply({{"ERROR", "success"}});
         }},
    };
}

// Pushed without a request, hence marked with "EVENT" where the upload answers carry "ERROR".
void ZAVGeneralView::OnReportUploadItemsCnt(int count)
{
    WriteWebJSON({{"EVENT", "OnReportUploadItemsCnt"}, {"VALUE", QJsonObject{{"upload_items_cnt", count}}}});
}

// Sends the whole record in the ToJson form that "get_upload_file_list" also uses, so a client can
// replace its list entry with it.
void ZAVGeneralView::OnUpdateUploadItem(const FileUploadItem &item)
{
    WriteWebJSON({{"EVENT", "update_upload_item_event"}, {"VALUE", QJsonObject{{"upload_item", item.ToJson()}}}});
}
