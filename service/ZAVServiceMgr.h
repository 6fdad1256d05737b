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
        // How long the browser has to end once asked before it is killed.
        int browserStopGraceMs = 5000;
    };

    static constexpr quint16 kDefaultPort = 19870;
    static tagSERVICE_OPTIONS ReadOptions();

    explicit ZAVServiceMgr(QObject *parent = nullptr);
    // Ends the browser if it still runs and closes the server with its views.
    ~ZAVServiceMgr() override;

    // The keys without which no front end can talk to the service: empty when they are all
    // there, else one line for the user that names the missing ones and the keys file.
    static QString CheckKeys();

    // False when the WebSocket server cannot listen (the port is held by another program, or no
    // loopback address can be bound); StartError then says why, in one line.
    bool StartServ();
    bool StartServ(const tagSERVICE_OPTIONS &options);
    QString StartError() const;

    ZAVWebSocketServer *Server() const;

private slots:
    void OnBrowserFinished(int exitCode);

private:
    void StartBrowser(const tagSERVICE_OPTIONS &options);

    std::unique_ptr<ZAVWebSocketServer> m_server;
    QString m_startError;
    std::unique_ptr<ExtraAppHolder> m_browser;
};
