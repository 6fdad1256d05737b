#pragma once
#include "SingletonEx.h"
#include "ZAVTimer.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class ExtraAppHolder;
class MemWriter;
struct tagDEVICE_ATTRIBUTE;

// Starts the external vision tool for an aircraft that needs it and talks to it through a named
// shared-memory segment: a message when the segment opens, one when the tool has started, a
// keep-alive each second (ZAVTimer) and a stop message. A tool that exits while the browser front
// end runs is started again with the same arguments.
//
// The program names, the browser's process name, the segment key and the two option prefixes
// are settings. The tool runs from the application folder with an argument list (no shell);
// device texts that would read as an option or carry control characters refuse the start.
class ZAVVisionApp : public QObject, public SingletonEx<ZAVVisionApp>
{
    Q_OBJECT
public:
    static constexpr int64_t kKeepAliveMs = 1000;
    static constexpr int kDataSize = 32000;
    // The serial number travels only when it leaves room for command and value.
    static constexpr int kMaxSerialBytes = kDataSize - 2;

    enum Command { kSegmentOpen = 0, kToolStarted = 1, kStop = 2 };

    // The attribute record outlives this object.
    explicit ZAVVisionApp(const tagDEVICE_ATTRIBUTE &attribute);
    ~ZAVVisionApp() override;

    // 0, 1 or 2: which of the tool's programs the product uses.
    void SetVariant(int variant) { m_variant = variant; }
    int Variant() const { return m_variant; }
    // Where the tool's programs are; the application folder unless set (tests).
    void SetAppFolder(const QString &folder) { m_appFolder = folder; }

    // False when the start was refused (a device text unfit as an argument, no program name).
    bool Start();
    void Stop();
    void SendMessage(int command, int value);

    bool IsToolRunning() const;
    QStringList Arguments() const { return m_arguments; }
    QString ProgramPath() const;
    // The key of the segment opened by the last Start (empty before).
    QString SegmentKey() const { return m_segmentKey; }

    // The keep-alive counter shared by every launcher of the process (tests set its start).
    static void SetKeepAliveCounter(uint8_t value);

    // A device text used as an argument must not read as an option nor carry control characters.
    static bool IsSafeArgument(const QString &text);

public slots:
    void OnExtraAppFinish(int exitCode);

private:
    void OnKeepAlive();
    void StartTool();

    const tagDEVICE_ATTRIBUTE &m_attribute;
    int m_variant = 0;
    int m_lastCommand = 0;
    ZAVTimer m_keepAlive;
    std::shared_ptr<MemWriter> m_writer;
    std::shared_ptr<ExtraAppHolder> m_holder;
    QStringList m_arguments;
    QString m_appFolder;
    QString m_segmentKey;
};
