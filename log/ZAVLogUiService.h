#pragma once
#include "ZAVExport.h"
#include "ZAVLogItem.h"

#include <QObject>
#include <QProcess>
#include <QString>

class ZAVLogUiEntry;

// The process-wide feed of the log viewer ZAVLogWin: starts the viewer (and starts it again
// after a crash) and emits every viewer event as indented JSON text through Out; the service
// relays those texts to the viewer's WebSocket and calls RemoteUIConnect when it connects.
class ZAV_EXPORT ZAVLogUiService : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QString viewerDir;         // folder of the viewer program; empty: the application folder
        int connectWaitMs = 1000;  // how long the constructor waits for the viewer to connect
        int killWaitMs = 30000;    // how long a killed viewer is waited for
    };

    explicit ZAVLogUiService(QObject *parent = nullptr);
    ZAVLogUiService(const Options &options, QObject *parent);
    ~ZAVLogUiService() override;

    void Log(const ZAVLogItem &item);
    void Show(const QString &page);
    void Hide(const QString &page);
    void Clear(const QString &page);
    void Close(const QString &page);
    void RemoteUIConnect();

    static ZAVLogUiService *Ptr();
    static ZAVLogUiService &Ref();
    // File name of the viewer program inside its folder.
    static QString ViewerProgramName();

signals:
    void Out(QString msg);
    void RemoteUIStarted();

private slots:
    void ProcEnd(int exitCode, QProcess::ExitStatus exitStatus);
    void ProcError(QProcess::ProcessError error);

private:
    friend class ZAVLogUiEntry;
    friend class ZAVLogIds;
    // Hands an item to the live service, if any, without racing its destruction (lines are
    // sent from the entry's drain thread too). Returns false when no service exists.
    static bool SendIfExists(const ZAVLogItem &item);
    static bool Exists();

    void Init();
    void BindSignal();
    void StartUiProc();
    void WaitUiConnect();
    void Clear();
    void Emit(const QString &event, const QString &page);

    QProcess process;
    Options m_options;
};
