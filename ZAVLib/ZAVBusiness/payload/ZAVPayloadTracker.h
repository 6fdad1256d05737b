#pragma once
#include "MODULE_ID.h"
#include "SubDeviceInfo.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

struct tagDEVICE_ATTRIBUTE;
class ZAVCommandBase;
class ZAVGeneralCommandSet;

// The payload table of one device as a tracker learns it over general command 0x88 and the
// payload-changed push 0x87: positions with their names, then the communication entries of each
// position, published into the attribute record's payload table once a position is complete.
// The two trackers (V1 frames, V3 frames) share these steps and differ only in the command set
// their queries travel on, how a push's position byte maps to a position, whether the reply's
// byte 3 is kept, and what follows a completed position.
//
// Positions are signed: a push can name one below 0. Such a position stays in the tables here,
// but the attribute record's table is keyed without sign, so it is not published there.
//
// Everything runs on the thread of the device link's callbacks (the main thread). Work still
// pending when the tracker goes (requests, the poll timer) does nothing afterwards.
class ZAV_EXPORT ZAVPayloadTracker : public QObject
{
    Q_OBJECT
public:
    static constexpr uint16_t kCmdId = 0x88;
    static constexpr int kTries = 5;
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kPollMs = 500;
    static constexpr size_t kRecordSize = 18;
    static constexpr size_t kEntrySize = 41;
    static constexpr size_t kPushSize = 34;

    ~ZAVPayloadTracker() override;

    // The endpoints the tracker's own requests travel between (the owner sets them).
    void SetSender(const MODULE_ID &sender) { m_sender = sender; }
    void SetReceiver(const MODULE_ID &receiver) { m_receiver = receiver; }
    MODULE_ID Sender() const { return m_sender; }
    MODULE_ID Receiver() const { return m_receiver; }

    // Starts or restarts tracking: empties the device table (not the completion flags), asks the
    // list of payloads, registers for change pushes and (re)starts the 500 ms poll.
    void QueryPosition();
    // One pass of communication queries, one per position not complete yet.
    void QueryCommunicationInfo();
    void RegisterNotify();
    void UnRegisterNotify();
    // The payload-changed push 0x87 of the general set: acknowledged and applied.
    void OnPushPayloadChanged(std::vector<char> received, MODULE_ID sender, MODULE_ID receiver, uint32_t seq);
    // Rebuilds the attribute record's payload table from the complete positions and signals it.
    void PublishSubDevices();

    // The tracker's own view, for the owner and tests.
    const std::map<int, SubDeviceInfo> &Devices() const { return m_devices; }
    bool IsComplete(int position) const;
    bool IsRegistered() const { return m_registered; }
    bool IsPolling() const { return m_poll.IsActive(); }

signals:
    void SubDeviceChanged();

protected:
    struct Traits
    {
        const char *tag;          // section of most log lines
        int positionOffset;       // subtracted from the push's position byte
        bool keepsLinkByte;       // byte 3 of the communication reply becomes link and host flag
    };
    ZAVPayloadTracker(tagDEVICE_ATTRIBUTE &attribute, Traits traits);

    // The command set the 0x88 queries travel on.
    virtual ZAVCommandBase &QuerySet() = 0;
    // Called once a position has its communication entries, before the completion check.
    virtual void OnPositionComplete(int position) { (void)position; }

    ZAVLifeWatch Watch() const { return m_life.Watch(); }

    tagDEVICE_ATTRIBUTE *m_attribute;
    MODULE_ID m_sender;
    MODULE_ID m_receiver;
    std::unique_ptr<ZAVGeneralCommandSet> m_querySet; // V1: pushes (and the V1 tracker's queries)
    std::unique_ptr<ZAVGeneralCommandSet> m_ackSet;   // V1: push acknowledgements
    std::map<int, SubDeviceInfo> m_devices;
    std::map<int, bool> m_complete;

private:
    struct Pass
    {
        int sent = 0;
        int answered = 0;
    };
    using ReplyFn = std::function<void(const std::vector<uint8_t> &)>;
    void Query(const std::vector<char> &payload, ReplyFn onReply, std::function<void()> onTimeout);
    void OnDeviceInfo(const std::vector<uint8_t> &data);
    void OnRegisterReply(const char *what, const std::vector<uint8_t> &data);
    void OnCommunicationInfo(const std::shared_ptr<Pass> &pass, int position, const QString &deviceName,
                             const std::vector<uint8_t> &data);
    void CheckPass(const Pass &pass);
    void Acknowledge(const MODULE_ID &pushSender, const MODULE_ID &pushReceiver, uint32_t seq, uint16_t code);
    void SendRegister(uint16_t code);

    Traits m_traits;
    bool m_registered = false;
    ZAVTimer m_poll;
    ZAVLifeToken m_life;
};

// The chunks of the wire that both trackers read.
namespace zav_payload {
// Local 8-bit text of a fixed field, ending at the first NUL.
ZAV_EXPORT QString FieldText(const uint8_t *field, size_t width);
// An endpoint packed in one byte: type in bits 0-4, index in bits 5-7.
ZAV_EXPORT MODULE_ID PackedEndpoint(uint8_t packed);
ZAV_EXPORT std::vector<char> Request(uint16_t subCommand, uint16_t value);
} // namespace zav_payload
