/*
 * Maps the page's parameter commands to the aircraft's table manager, the device object itself or
 * its upgrade manager. Commands builds the table from small adapters, one per kind of target, so a
 * table row needs only an operation and a function that shapes the request. The constructor sets
 * that table, then connects the table events and asks for the tables to be pushed. The aircraft is
 * looked up again for each request, and a missing part is answered with a failure that names it.
 */
#include "ZAVParameterTableView.h"

#include "ZAVAes.h"
#include "ZAVAppModel.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVKeyStore.h"
#include "ZAVUavDevice.h"
#include "ZAVUpgradeMgr.h"

#include "ZAVLogger.h"

#include <QJsonValue>

namespace {

// The name the key store is asked for, not a key; it may therefore appear in the log.
const char kSerialKey[] = "aes_sn_key";
// The version of this program, as the page shows it.
const char kAppVersion[] = "2.0.4";

// The whole argument of "read", "reset" and "command", and the start of a write. INDEX is copied
// whatever its type; without it the object stays empty.
QJsonObject IndexOf(const QJsonObject &request)
{
    return QJsonObject{{QStringLiteral("index"), request.value(QStringLiteral("INDEX"))}};
}

} // namespace

ZAVParameterTableView::ZAVParameterTableView(QWebSocket *socket, QObject *parent) : ZAVUavView(socket, parent, QStringLiteral("ZAVParameterTableView"))
{
    // The page's commands are there even without an aircraft: each then answers a failure.
    SetCommandTable(Commands());
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device || !device->table_mgr)
        return;
    connect(device->table_mgr.get(), &ZAVDynamicTableMgr::PushData, this, &ZAVParameterTableView::WriteWebJSON);
    // Comes after the connect, so that what it emits through PushData reaches this page.
    device->table_mgr->PushTables();
}

ZAVParameterTableView::~ZAVParameterTableView() = default;

ZAVCommandTable ZAVParameterTableView::Commands()
{
    using Operation = void (ZAVDynamicTableMgr::*)(const QJsonObject &, ZAVDynamicTableMgr::Reply);
    // A table command with the object its row builds from the request.
    const auto tables = [this](Operation operation, QJsonObject (*build)(const QJsonObject &)) {
        // The handlers outlive this function, so operation and build are copied. build is a plain
        // function pointer, so a lambda given for it in a row cannot capture anything.
        return [this, operation, build](const QJsonObject &request, const Reply &reply) {
            const QJsonObject object = build(request);
            WithTables(reply, [operation, object](ZAVDynamicTableMgr &mgr, const Reply &r) { (mgr.*operation)(object, r); });
        };
    };
    // For operations that take nothing from the request: it is ignored and only the reply is
    // passed on.
    const auto device = [this](void (ZAVUavDevice::*operation)(ZAVUavDevice::JsonReplyMutable)) {
        return [this, operation](const QJsonObject &, const Reply &reply) { WithDevice(reply, operation); };
    };
    const auto view = [this](void (ZAVParameterTableView::*handler)(const QJsonObject &, const Reply &)) {
        return [this, handler](const QJsonObject &request, const Reply &reply) { (this->*handler)(request, reply); };
    };
    return {
        {"read", ZAVCommandTable::kEveryVocabulary, tables(&ZAVDynamicTableMgr::Read, &IndexOf)},
        {"write", ZAVCommandTable::kEveryVocabulary, tables(&ZAVDynamicTableMgr::Write, &ZAVParameterTableView::WriteRequest)},
        {"reset", ZAVCommandTable::kEveryVocabulary, tables(&ZAVDynamicTableMgr::Reset, &IndexOf)},
        {"book", ZAVCommandTable::kEveryVocabulary,
         tables(&ZAVDynamicTableMgr::Book,
                [](const QJsonObject &r) {
                    // A request without PERIOD gives an object without "period"; no default is
                    // filled in here.
                    return QJsonObject{{QStringLiteral("index"), r.value(QStringLiteral("INDEX"))},
                                       {QStringLiteral("period"), r.value(QStringLiteral("PERIOD"))}};
                })},
        {"command", ZAVCommandTable::kEveryVocabulary, tables(&ZAVDynamicTableMgr::Command, &IndexOf)},
        {"reset_all_params", ZAVCommandTable::kEveryVocabulary, view(&ZAVParameterTableView::OnResetAllParams)},
        {"get_info", ZAVCommandTable::kEveryVocabulary, view(&ZAVParameterTableView::OnGetInfo)},
        {"GetControllerVer", ZAVCommandTable::kEveryVocabulary, view(&ZAVParameterTableView::OnGetControllerVer)},
        {"GetControllerType", ZAVCommandTable::kEveryVocabulary, device(&ZAVUavDevice::get_controller_type)},
        {"EnterFcSdcard", ZAVCommandTable::kEveryVocabulary, device(&ZAVUavDevice::enter_fc_sdcard)},
        {"LeaveFcSdcard", ZAVCommandTable::kEveryVocabulary, device(&ZAVUavDevice::leave_fc_sdcard)},
        {"EnterRtkSdcard", ZAVCommandTable::kEveryVocabulary, device(&ZAVUavDevice::enter_rtk_sdcard)},
        {"switch_module_pt", ZAVCommandTable::kEveryVocabulary,
         tables(&ZAVDynamicTableMgr::SwitchModule,
                [](const QJsonObject &r) { return r.value(QStringLiteral("VALUE")).toObject(); })},
    };
}

// Adds the value to write, always as a number: 5 stays 5 and the text "12.5" becomes 12.5. Other
// text such as "abc", a boolean or a missing VALUE leaves "value" out, and the manager gets the
// index alone.
QJsonObject ZAVParameterTableView::WriteRequest(const QJsonObject &request)
{
    QJsonObject object = IndexOf(request);
    const QJsonValue value = request.value(QStringLiteral("VALUE"));
    if (value.isDouble()) {
        object.insert(QStringLiteral("value"), value);
    } else if (value.isString()) {
        bool ok = false;
        const double number = value.toString().toDouble(&ok);
        if (ok)
            object.insert(QStringLiteral("value"), number);
    }
    return object;
}

QString ZAVParameterTableView::CipheredSerial(const QString &serial)
{
    const QByteArray key = ZAVKeyStore::Key(QString::fromLatin1(kSerialKey));
    // Counted in bytes, before the key is turned into text. The empty result tells OnGetInfo that
    // nothing was ciphered.
    if (key.size() != 32)
        return QString();
    // Base64 is plain ASCII, so the cipher's bytes can travel in a JSON text and fromLatin1 loses
    // nothing.
    return QString::fromLatin1(AesEncryptWithTextKey(serial.toUtf8(), QString::fromUtf8(key)).toBase64());
}

// Common path of the table commands: finds the device, then its manager, and answers with a
// separate failure for each, so the page can tell a lost aircraft from one without tables.
void ZAVParameterTableView::WithTables(const Reply &reply,
                                       const std::function<void(ZAVDynamicTableMgr &, const Reply &)> &fn)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // Held for the call: the manager may be replaced (a new link) while it answers.
    const std::shared_ptr<ZAVDynamicTableMgr> mgr = device->table_mgr;
    if (!mgr) {
        reply(Failure(QStringLiteral("no parameter tables")));
        return;
    }
    fn(*mgr, Pending(reply));
}

// The device's operations answer with an object they may change, while a page's reply takes a
// const one. The lambda bridges the two and keeps the reply for as long as the operation holds it.
void ZAVParameterTableView::WithDevice(const Reply &reply, void (ZAVUavDevice::*operation)(ZAVUavDevice::JsonReplyMutable))
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    ((*device).*operation)([answer = Pending(reply)](QJsonObject &object) { answer(object); });
}

void ZAVParameterTableView::OnResetAllParams(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    const std::shared_ptr<ZAVUpgradeMgr> mgr = device ? device->upgrade_mgr : nullptr;
    if (!mgr) {
        // mgr is null in both cases, so device is tested again to choose the message.
        reply(Failure(device ? QStringLiteral("no upgrade manager") : QStringLiteral("no device")));
        return;
    }
    mgr->ResetAllParam(Pending(reply));
}

void ZAVParameterTableView::OnGetInfo(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // The text after the production serial number in the record: the serial the page reports.
    const QString serial = device->Attribute().fc_hardware_id;
    // An empty cipher does not fail the request: the page still gets its tokens, the version and
    // the plain serial, with AES_SN empty.
    const QString ciphered = CipheredSerial(serial);
    if (ciphered.isEmpty())
        ZAV_LOG(Warning) << "setting " << kSerialKey << " is missing or not 32 bytes: AES_SN is sent empty";
    // Tokens and the ciphered serial are for the page only: none of them is logged.
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                      {QStringLiteral("DEVICE_TOKEN"), AppModelValue("device_token")},
                      {QStringLiteral("USER_TOKEN"), AppModelValue("user_token")},
                      {QStringLiteral("APP_VER"), QString::fromLatin1(kAppVersion)},
                      {QStringLiteral("SN"), serial},
                      {QStringLiteral("AES_SN"), ciphered}});
}

void ZAVParameterTableView::OnGetControllerVer(const QJsonObject &, const Reply &reply)
{
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device) {
        reply(Failure(QStringLiteral("no device")));
        return;
    }
    // APP_VER here is the version text from the aircraft's attributes, while "get_info" sends this
    // program's version under the same key.
    reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("SUCCESS")},
                      {QStringLiteral("APP_VER"), device->Attribute().version.text}});
}
