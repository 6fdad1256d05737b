#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class ZAVDynamicTableMgr;
class ZAVUavDevice;

// The front end's parameter page of one aircraft ("/controller/config/user/<key>"): the
// parameters, pushed records and commands the flight controller describes at run time, by their
// front-end names, through the aircraft's table manager; the aircraft's identity and controller
// version; its controller type; and the flight controller's or RTK module's flight-data (disk)
// mode, through the device object.
//
// A new connection is sent the tables read so far (or where the read stands) at once, and hears
// every table event after. Every request is answered once with its "SEQ": by the manager or the
// device object, by the view itself, or with a failure when there is no aircraft or no table
// manager to run it.
class ZAVParameterTableView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVParameterTableView(QWebSocket *socket, QObject *parent);
    ~ZAVParameterTableView() override;

    // The object "write" hands the manager: "index" from the request's "INDEX" and, from its
    // "VALUE", a number as it is or a decimal text as its number. Anything else (a text that is
    // no number, a boolean, nothing) gives no "value", which the manager refuses: a typing slip
    // must never become a 0 written to the flight controller.
    static QJsonObject WriteRequest(const QJsonObject &request);
    // The "AES_SN" form of a serial: its UTF-8 bytes, PKCS#7, AES-256-CBC with a zero IV under
    // the setting "aes_sn_key" (32 bytes), in Base64; empty without a usable key.
    static QString CipheredSerial(const QString &serial);

private:
    ZAVCommandTable Commands();
    // Runs fn with the aircraft's table manager and the request's waiting reply, or answers with
    // a failure when there is none.
    void WithTables(const Reply &reply, const std::function<void(ZAVDynamicTableMgr &, const Reply &)> &fn);
    // Runs one device-object command that answers through a mutable reply.
    void WithDevice(const Reply &reply, void (ZAVUavDevice::*operation)(std::function<void(QJsonObject &)>));

    void OnResetAllParams(const QJsonObject &request, const Reply &reply);
    void OnGetInfo(const QJsonObject &request, const Reply &reply);
    void OnGetControllerVer(const QJsonObject &request, const Reply &reply);
};
