#pragma once
#include "ZAVRcView.h"

// The controller's parameter, push and command tables ("/controller/config/user/<key>") through
// its table manager; a new page gets the tables at once (or the manager's state while they are
// still being read). "reset_all_params" goes to the upgrade manager.
class ZAVParameterTableView : public ZAVRcView
{
    Q_OBJECT
public:
    ZAVParameterTableView(QWebSocket *socket, QObject *parent);

    // {"index": INDEX[, "value": VALUE][, "period": PERIOD]}: each copied when the request has it.
    static QJsonObject TableArguments(const QJsonObject &request, bool value, bool period);
};
