#pragma once
#include "SingletonEx.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class ExtraAppHolder;
class ZAVWebSocketServer;

// Brings the service up and down: the WebSocket server with the service's own routes, then the
// browser front end, whose end ends the service.
class ZAVServiceMgr : public QObject, public SingletonEx<ZAVServiceMgr>
{
    Q_OBJECT
public:
    // Settings of the service (settings store, application "Service").
    struct tagSERVICE_OPTIONS
    {
        quint16 port = 19870;
        // Absolute, or relative to the application folder; empty when no browser is configured.
        QString browserProgram;
        QStringList browserArguments;
    };

    static constexpr quint16 kDefaultPort = 19870;
    static tagSERVICE_OPTIONS ReadOptions();

    explicit ZAVServiceMgr(QObject *parent = nullptr);
    // Ends the browser if it still runs and closes the server with its views.
    ~ZAVServiceMgr() override;

    // False when the WebSocket server cannot listen on any loopback address.
    bool StartServ();
    bool StartServ(const tagSERVICE_OPTIONS &options);

    ZAVWebSocketServer *Server() const;

private slots:
    void OnBrowserFinished(int exitCode);

private:
    void StartBrowser(const tagSERVICE_OPTIONS &options);

    std::unique_ptr<ZAVWebSocketServer> m_server;
    std::unique_ptr<ExtraAppHolder> m_browser;
};
