#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class ZAVModkitConfiger;

// The front end's payload-kit pages of one aircraft ("/controller/payload_sdk/<key>"): the payload
// adapter's and the payloads' identities, versions, serial and push settings, payload firmware
// upgrades from the server and from local files, and the payload gimbals. Each command hands its
// request (the "VALUE" object, or an object rebuilt from it) to one operation of the aircraft's
// payload configurer, which answers it; every event of the configurer reaches every open page of
// the aircraft.
//
// Firmware files the front end names are taken by their canonical path, and only when they are
// regular files: a missing file, a folder, a FIFO or a device is refused before the configurer
// sees it.
class ZAVConfigModkitView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVConfigModkitView(QWebSocket *socket, QObject *parent);
    ~ZAVConfigModkitView() override;

    // The objects the rebuilt commands hand on, from the request's "VALUE".
    static QJsonObject FirmwareUpgrade(const QJsonObject &value);
    static QJsonObject LocalUpgrade(const QJsonObject &value);
    static QJsonObject SeriesUpgrade(const QJsonObject &value);
    static QJsonObject UpgradeAction(const QJsonObject &value);

    // The canonical path of a firmware file the front end named, or empty when it names nothing
    // or anything but a regular file.
    static QString FirmwareFile(const QString &path);

private:
    ZAVCommandTable Commands();
    // Refuses the request when a named file is not a regular file; otherwise replaces every named
    // path by its canonical one. True when the object may go on.
    static bool CheckFiles(QJsonObject &object, const Reply &reply);
};
