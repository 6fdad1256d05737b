#include "ZAVGeneralView.h"

#include "FileUploadItem.h"
#include "ZAVDeviceMgr.h"
#include "ZAVFileUploadTaskMgr.h"
#include "ZAVLogin.h"
#include "ZAVSoftUpdater.h"

#include <QJsonArray>

namespace {

QString ValueText(const QJsonObject &request, const char *key)
{
    return request.value(QStringLiteral("VALUE")).toObject().value(QLatin1String(key)).toString();
}

QJsonObject UploadRefused(const QString &message)
{
    return {{"ERROR", "failed"}, {"VALUE", QJsonObject{{"error_msg", message}}}};
}

} // namespace

ZAVGeneralView::ZAVGeneralView(QWebSocket *socket, QObject *parent)
    : ZAVWebSocketHandler(socket, parent)
{
    // Device arrivals and removals, and the plug-ins' own events, reach every general client.
    if (ZAVDeviceMgr *devices = ZAVDeviceMgr::Current()) {
        connect(devices, &ZAVDeviceMgr::PushData, this, &ZAVGeneralView::WriteWebJSON);
        // A front end that connects after a device arrived (or a device that was plugged in
        // before the service started) hears of it as if it had just arrived.
        for (const QJsonObject &arrival : devices->PresentDeviceArrivals())
            WriteWebJSON(arrival);
    }
    RegisterAccountCommands();
    RegisterUpdateCommands();
    RegisterUploadCommands();
}

std::unique_ptr<ZAVWebSocketHandler> ZAVGeneralView::Create(QWebSocket *socket, QObject *parent)
{
    return std::make_unique<ZAVGeneralView>(socket, parent);
}

void ZAVGeneralView::RegisterAccountCommands()
{
    SetWebCmdHandler(QStringLiteral("login"), [this](const QJsonObject &request) {
        ZAVLogin::instance()->login(request, GetSafeWriter(request));
    });
    SetWebCmdHandler(QStringLiteral("logout"),
                     [this](const QJsonObject &request) { ZAVLogin::instance()->logout(GetSafeWriter(request)); });
    SetWebCmdHandler(QStringLiteral("get_verify_code"), [this](const QJsonObject &request) {
        ZAVLogin::instance()->get_verify_code(GetSafeWriter(request));
    });
    SetWebCmdHandler(QStringLiteral("login_status"),
                     [this](const QJsonObject &request) { ZAVLogin::instance()->auto_login(GetSafeWriter(request)); });
}

void ZAVGeneralView::RegisterUpdateCommands()
{
    ZAVSoftUpdater *updater = ZAVSoftUpdater::instance();
    connect(updater, &ZAVSoftUpdater::PushData, this, &ZAVGeneralView::WriteWebJSON);
    SetWebCmdHandler(QStringLiteral("startMandatoryUpgradeDownload"), [this](const QJsonObject &request) {
        ZAVSoftUpdater::instance()->DownloadPkg(GetSafeWriter(request));
    });
    SetWebCmdHandler(QStringLiteral("startMandatoryUpgrade"), [this](const QJsonObject &request) {
        ZAVSoftUpdater::instance()->InstallPkg(GetSafeWriter(request));
    });
    updater->Check(QString(), QString());
}

void ZAVGeneralView::RegisterUploadCommands()
{
    ZAVFileUploadTaskMgr &uploads = ZAVFileUploadTaskMgr::instance();
    uploads.StartListenTimer();
    connect(&uploads, &ZAVFileUploadTaskMgr::sigReportUploadItemsCnt, this, &ZAVGeneralView::OnReportUploadItemsCnt);
    connect(&uploads, &ZAVFileUploadTaskMgr::sigUpdateItemInfo, this, &ZAVGeneralView::OnUpdateUploadItem);

    SetWebCmdHandler(QStringLiteral("start_upload_file"), [this](const QJsonObject &request) {
        // Checked before the answer: a path that cannot be uploaded is answered as a failure.
        const QString path = ValueText(request, "file_path");
        const SafeWriter reply = GetSafeWriter(request);
        if (path.isEmpty())
            return reply(UploadRefused(QStringLiteral("file path is empty!")));
        if (!ZAVFileUploadTaskMgr::IsUploadableFile(path))
            return reply(UploadRefused(QStringLiteral("file is not a readable regular file!")));
        reply({{"ERROR", "success"}});
        ZAVFileUploadTaskMgr::instance().StartUploadItem(path);
    });
    const std::pair<const char *, void (ZAVFileUploadTaskMgr::*)(const QString &)> byCaseId[] = {
        {"cancel_upload_one_record", &ZAVFileUploadTaskMgr::CancelUploadItem},
        {"re_upload_one_record", &ZAVFileUploadTaskMgr::ReUploadItem},
        {"clear_one_upload_record", &ZAVFileUploadTaskMgr::RemoveItem},
    };
    for (const auto &command : byCaseId) {
        const auto operation = command.second;
        SetWebCmdHandler(QString::fromLatin1(command.first), [this, operation](const QJsonObject &request) {
            (ZAVFileUploadTaskMgr::instance().*operation)(ValueText(request, "case_id"));
            GetSafeWriter(request)({{"ERROR", "success"}});
        });
    }
    SetWebCmdHandler(QStringLiteral("clear_all_upload_records"), [this](const QJsonObject &request) {
        ZAVFileUploadTaskMgr::instance().RemoveAllItem();
        GetSafeWriter(request)({{"ERROR", "success"}});
    });
    SetWebCmdHandler(QStringLiteral("get_upload_file_list"), [this](const QJsonObject &request) {
        QJsonArray list;
        for (const FileUploadItem &item : ZAVFileUploadTaskMgr::instance().GetUploadItems())
            list.append(item.ToJson());
        GetSafeWriter(request)({{"ERROR", "success"}, {"VALUE", QJsonObject{{"file_list", list}}}});
    });
    SetWebCmdHandler(QStringLiteral("get_uploaded_records"), [this](const QJsonObject &request) {
        GetSafeWriter(request)({{"ERROR", "success"},
                                {"VALUE", QJsonObject{{"upload_items_cnt",
                                                       ZAVFileUploadTaskMgr::instance().GetUploadItemsCount()}}}});
    });
    SetWebCmdHandler(QStringLiteral("open_upload_dlg"), [this](const QJsonObject &request) {
        ZAVFileUploadTaskMgr::instance().OpenUploadWindow();
        GetSafeWriter(request)({{"ERROR", "success"}});
    });
}

void ZAVGeneralView::OnReportUploadItemsCnt(int count)
{
    WriteWebJSON({{"EVENT", "OnReportUploadItemsCnt"}, {"VALUE", QJsonObject{{"upload_items_cnt", count}}}});
}

void ZAVGeneralView::OnUpdateUploadItem(const FileUploadItem &item)
{
    WriteWebJSON({{"EVENT", "update_upload_item_event"}, {"VALUE", QJsonObject{{"upload_item", item.ToJson()}}}});
}
