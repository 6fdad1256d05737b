/*
 * Keeps a page name and a running message count per id and turns calls by id into calls to the log
 * viewer service by page name. Messages are numbered here, so the count lives and dies with the
 * map entry. The calls that reach the viewer do nothing there while no service exists.
 */
#include "ZAVLogIds.h"

#include "ZAVLogItem.h"
#include "ZAVLogUiService.h"

ZAVLogIds::ZAVLogIds() = default;

ZAVLogIds::ZAVLogIds(const ZAVLogIds &other) = default;

ZAVLogIds &ZAVLogIds::operator=(const ZAVLogIds &other) = default;

ZAVLogIds::~ZAVLogIds()
{
    Close();
}

void ZAVLogIds::SetIdName(int id, const QString &name)
{
    // Closed while the old name is still known; the new entry then counts from zero.
    if (items.contains(id))
        Close(id);
    Item item;
    item.name = name;
    items.insert(id, item);
}

void ZAVLogIds::AddMsg(int id, const QString &text)
{
    if (!ZAVLogUiService::Exists())
        return;
    Item &entry = ItemById(id);
    ++entry.count;
    ZAVLogItem item;
    item.page = entry.name;
    // The count is padded to five places: the seventh message "ok" becomes "[    7] ok".
    item.content = QString::asprintf("[%5d] %s", entry.count, text.toUtf8().constData());
    ZAVLogUiService::SendIfExists(item);
}

bool ZAVLogIds::IsExists(int id) const
{
    return items.contains(id);
}

QString ZAVLogIds::NameById(int id)
{
    if (!items.contains(id)) {
        Item item;
        item.name = QString::asprintf("ID: %d", id);
        items.insert(id, item);
    }
    return items.value(id).name;
}

ZAVLogIds::Item &ZAVLogIds::ItemById(int id)
{
    auto it = items.find(id);
    if (it == items.end())
        it = items.insert(id, Item());
    return it.value();
}

void ZAVLogIds::Show(int id)
{
    if (ZAVLogUiService *service = ZAVLogUiService::Ptr())
        service->Show(NameById(id));
}

void ZAVLogIds::Hide(int id)
{
    if (ZAVLogUiService *service = ZAVLogUiService::Ptr())
        service->Hide(NameById(id));
}

void ZAVLogIds::Show()
{
    for (int id : items.keys())
        Show(id);
}

void ZAVLogIds::Hide()
{
    for (int id : items.keys())
        Hide(id);
}

void ZAVLogIds::Close(int id)
{
    ZAVLogUiService *service = ZAVLogUiService::Ptr();
    if (!service)
        return;
    service->Close(NameById(id));
    items.remove(id);
}

void ZAVLogIds::Close()
{
    // keys() returns a separate list, so Close(id) may remove entries during the loop.
    for (int id : items.keys())
        Close(id);
    // Without a service Close(id) returns before removing anything; this empties the map in that
    // case too.
    items.clear();
}
