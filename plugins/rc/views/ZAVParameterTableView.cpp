/*
 * Translates the page's table requests into calls on the controller's table manager. Each handler
 * renames the request's fields to the manager's argument names and passes on the writer for the
 * answer. The manager's events reach the socket over a separate connection, which must exist
 * before the first push.
 */
#include "ZAVParameterTableView.h"

#include "ZAVDynamicTableMgr.h"
#include "ZAVRcDevice.h"
#include "ZAVUpgradeMgr.h"

ZAVParameterTableView::ZAVParameterTableView(QWebSocket *socket, QObject *parent)
    : ZAVRcView(socket, parent, "ZAVParameterTableView")
{
    const std::shared_ptr<ZAVRcDevice> device = Device();
    // Without a table manager no command is registered at all, not even the reset that goes to the
    // upgrade manager.
    if (!device || !device->table_mgr)
        return;
    connect(device->table_mgr.get(), &ZAVDynamicTableMgr::PushData, this, &ZAVParameterTableView::WriteWebJSON);
    Register({
        {"read", [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->Read(TableArguments(r, false, false), w); }},
        {"write", [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->Write(TableArguments(r, true, false), w); }},
        {"reset", [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->Reset(TableArguments(r, false, false), w); }},
        {"book", [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->Book(TableArguments(r, false, true), w); }},
        {"command",
         [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->Command(TableArguments(r, false, false), w); }},
        {"reset_all_params",
         [](ZAVRcDevice &d, const QJsonObject &, SafeWriter w) {
             if (d.upgrade_mgr)
                 d.upgrade_mgr->ResetAllParam(w);
             else
                 w(Failure(QStringLiteral("no upgrade manager")));
         }},
        {"switch_module_pt",
         [](ZAVRcDevice &d, const QJsonObject &r, SafeWriter w) { d.table_mgr->SwitchModule(ValueOf(r), w); }},
    });
    // Comes last so that whatever the manager emits here already finds the page connected.
    device->table_mgr->PushTables();
}

// The flags decide which optional fields a command may pass on. A write request with INDEX 3,
// VALUE 7 and PERIOD 1 becomes {"index": 3, "value": 7}, because its period flag is false.
QJsonObject ZAVParameterTableView::TableArguments(const QJsonObject &request, bool value, bool period)
{
    QJsonObject out;
    const auto copy = [&](const char *from, const char *to) {
        const QString key = QString::fromLatin1(from);
        // An absent field is left out rather than inserted as null, so the manager can tell the
        // two apart.
        if (request.contains(key))
            out.insert(QString::fromLatin1(to), request.value(key));
    };
    copy("INDEX", "index");
    if (value)
        copy("VALUE", "value");
    if (period)
        copy("PERIOD", "period");
    return out;
}
