#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>
#include <QString>
#include <memory>

class ZAVUavDevice;
class ZAVUpgradeMgr;

// The front end's firmware-upgrade page of one aircraft ("/upgrade/<key>" and
// "/controller/upgrade/<key>"). It relays every event of the aircraft's upgrade manager and maps
// the commands onto the manager. Which of the two command vocabularies it registers follows the
// device's firm-pack flag at connection time; the manager speaks the same one.
//
// Every request is answered once, with its "SEQ": by the manager through the request's safe
// writer, by the view itself, or with a failure when nothing can run it (also when the aircraft
// goes before the manager answered). The view holds the device object weakly; the manager is
// read from it at each command.
class ZAVUpgradeView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVUpgradeView(QWebSocket *socket, QObject *parent);
    ~ZAVUpgradeView() override;

    // The product's model code for the pack lists: the device name before its last "_", unless
    // the name is one of the products with a code of their own (settings).
    static QString ModelCode(const QString &deviceName);
    // The release-note language of the older vocabulary.
    static QString ReleaseNoteLanguage(const QString &language);

private:
    // Every command of both vocabularies, one row each.
    ZAVCommandTable Commands();
    // Runs fn with the manager, or answers with a failure when there is none.
    void WithMgr(const Reply &reply, const std::function<void(ZAVUpgradeMgr &, const Reply &)> &fn);
    bool IsFirmPack() const;
    bool IsUpgrading() const;

    void OnRefreshPackList(const QJsonObject &request, const Reply &reply);
    void OnUpgradeFirmPack(const QJsonObject &request, const Reply &reply);
    void OnUpgradePackage(const QJsonObject &request, const Reply &reply);
    void OnReleaseNote(const QJsonObject &request, const Reply &reply);
    void OnUpgradePath(const QJsonObject &request, const Reply &reply);
    void OnConsistencyConfirm(const QJsonObject &request, const Reply &reply);
    void OnGetDeviceStatus(const QJsonObject &request, const Reply &reply);
    void OnSetIgnoreNfzStatus(const QJsonObject &request, const Reply &reply);
};
