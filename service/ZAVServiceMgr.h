#pragma once
#include "SingletonEx.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

class ExtraAppHolder;
class ZAVLogUiService;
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
        // Start the live log viewer and feed it on "/log".
        bool logWindow = false;
    };

    static constexpr quint16 kDefaultPort = 19870;
    // The settings; a port setting that is not a number from 1 to 65535 is named in problem (the
    // default port is returned in its place).
    static tagSERVICE_OPTIONS ReadOptions(QString *problem = nullptr);

    explicit ZAVServiceMgr(QObject *parent = nullptr);
    // Ends the browser if it still runs and closes the server with its views.
    ~ZAVServiceMgr() override;

    // The keys without which no front end can talk to the service: empty when they are all
    // there and usable, else one line for the user that names the keys file and what is wrong
    // with it (absent, unreadable, keys missing, a key of the wrong length).
    static QString CheckKeys();

    // False when the settings are unusable (a port out of range, a browser program that does not
    // exist or cannot be run) or the WebSocket server cannot listen (the port is held by another
    // program, or no loopback address can be bound); StartError then says why, in one line.
    bool StartServ();
    bool StartServ(const tagSERVICE_OPTIONS &options);
    // Also set, and the event loop ended with 1, when the browser could not be started at all.
    QString StartError() const;

    ZAVWebSocketServer *Server() const;

private slots:
    void OnBrowserFinished(int exitCode);

private:
    // Empty when no browser is configured or the program can be run, else why not, in one line.
    static QString CheckBrowser(const QString &program);
    void StartBrowser(const tagSERVICE_OPTIONS &options);
    void StartLogWindow();

    std::unique_ptr<ZAVWebSocketServer> m_server;
    QString m_startError;
    std::unique_ptr<ExtraAppHolder> m_browser;
    std::unique_ptr<ZAVLogUiService> m_logWindow;
};
