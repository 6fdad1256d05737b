#pragma once
#include "ZAVUavView.h"

#include <QJsonObject>

#include <functional>

class ZAVComponentUpgrader;

// The front end's component-upgrade page of one aircraft ("/upgrade/component/<key>"): whether a
// replaceable component of a kind is attached, the choice of the kind, its firmware list and its
// upgrade, through the aircraft's component upgrader. The page hears every event of that
// upgrader's own upgrade manager (not the aircraft's main one), and first of all whether the
// aircraft is being upgraded.
//
// The chosen kind belongs to the component upgrader, so every page of the aircraft shares it.
// Every request is answered once with its "SEQ", with a failure when the aircraft is gone.
class ZAVUpgradeComponentView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVUpgradeComponentView(QWebSocket *socket, QObject *parent);
    ~ZAVUpgradeComponentView() override;

private:
    void WithUpgrader(const Reply &reply, const std::function<void(ZAVComponentUpgrader &, const Reply &)> &fn);
};
