#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "ZAVTimer.h"

#include <QObject>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVGeneralCommandSet;

// Keeps the log-export module of a device aware of the host while an export runs: a short
// command 0xEA (0A 01 05, no answer wanted) at Start and then every second until Stop.
class ZAV_EXPORT ZAVGeneralFileHeartbeatSender : public QObject
{
    Q_OBJECT
public:
    static constexpr int64_t kIntervalMs = 1000;

    explicit ZAVGeneralFileHeartbeatSender(const tagDEVICE_ATTRIBUTE &attribute, QObject *parent = nullptr);
    ~ZAVGeneralFileHeartbeatSender() override;

    void Start();
    void Stop();
    bool IsRunning() const { return m_timer.IsActive(); }
    MODULE_ID Receiver() const { return m_receiver; }

private:
    void OnSendPing();
    QString ReceiverText() const;

    ZAVTimer m_timer;
    std::shared_ptr<ZAVGeneralCommandSet> m_command;
    MODULE_ID m_receiver;
};
