#pragma once
// Catches what the desktop would be asked to open ("file" addresses), for the pages that open a
// folder on the user's desktop; the desktop's own handler is back once it goes.
#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

namespace zavtest {

class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "Open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void Open(const QUrl &url) { urls << url; }
};

} // namespace zavtest
