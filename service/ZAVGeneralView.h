#pragma once
#include "ZAVWebSocketHandler.h"

#include <memory>

struct FileUploadItem;

// The service's own view on "/general": device arrivals and removals, and the commands of the
// account (login), the software update and the file uploads, each answered by its manager.
class ZAVGeneralView : public ZAVWebSocketHandler
{
    Q_OBJECT
public:
    ZAVGeneralView(QWebSocket *socket, QObject *parent);

    // The route's creator.
    static std::unique_ptr<ZAVWebSocketHandler> Create(QWebSocket *socket, QObject *parent);

public slots:
    void OnReportUploadItemsCnt(int count);
    void OnUpdateUploadItem(const FileUploadItem &item);

private:
    // The account (login), the software update and the file uploads, one row each.
    static ZAVCommandTable Commands();
};
