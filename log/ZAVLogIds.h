#pragma once
#include "ZAVExport.h"

#include <QMap>
#include <QString>

// Numbered messages to log-viewer pages addressed by an integer id. Copies share the map until
// one of them changes it; an object is used on one thread.
class ZAV_EXPORT ZAVLogIds
{
public:
    struct Item
    {
        QString name;
        int count = 0;
    };

    ZAVLogIds();
    ZAVLogIds(const ZAVLogIds &other);
    ZAVLogIds &operator=(const ZAVLogIds &other);
    ~ZAVLogIds();

    void SetIdName(int id, const QString &name);
    void AddMsg(int id, const QString &text);
    bool IsExists(int id) const;
    void Show(int id);
    void Hide(int id);
    void Show();
    void Hide();
    void Close(int id);
    void Close();

private:
    QString NameById(int id);
    Item &ItemById(int id);

    QMap<int, Item> items;
};
