#pragma once
#include "Callbacks.h"
#include "DeviceTypeName.h"
#include "MODULE_ID.h"
#include "OnAckT.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

class ZAVCmdIo;

// Base of every command set: it holds the set's endpoints and command set byte in a packer of its
// protocol version (2: V1, 4: V3), shares its device's request/reply engine with the other sets
// of that device, and is the only way in which frames leave a set. A command method gives the
// values of its one frame (SetPayload*, SetExtension, SetFrameEndpoints) and calls one of the
// senders. Every sender builds its frame afresh from the set's endpoints and command set plus
// those values, and takes them: the next frame starts again from an empty payload, extension 0
// and the set's own endpoints, so no frame carries what an earlier one was given.
// Frames that the engine matches to no request come back through OnCommandArrival; those of
// this set's command set addressed to the host reach PushDataArrival, parsed.
//
// A set is used from one thread: the senders share the packer without a lock.
class ZAV_EXPORT ZAVCommandBase : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const ZAVCommand &)>;
    using Hook = std::function<bool()>;

    static constexpr int kProtocolV1 = 2;
    static constexpr int kProtocolV3 = 4;

    // The hook gates every handler of every request the set sends: none runs unless the hook
    // is set and answers true when the engine is about to call it. An owner passes the hook of
    // a watch on its life token (ZAVLifeWatch::Hook), so that answers after it is gone do nothing.
    ZAVCommandBase(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook,
                   int protocolType);
    ~ZAVCommandBase() override;

    // A push of this set's command set addressed to the host (device type 10 or 2).
    virtual void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) = 0;

    // Requests (ack type 2, fresh sequence number) filed with the engine, which writes, resends
    // and times them out. Flow requests are written by the engine's writer thread.
    void SendRequest(uint16_t cmdId, Handler ackHandler, Handler timeoutHandler, int tries, int timeoutMs,
                     bool flow);
    void SendRequestWithData(uint16_t cmdId, const std::vector<char> &payload, Handler ackHandler,
                             Handler timeoutHandler, int tries, int timeoutMs);
    // The same with ack type 1.
    void SendRequestKind1(uint16_t cmdId, Handler ackHandler, Handler timeoutHandler, int tries, int timeoutMs);
    // Written once, nothing waits for an answer; one that comes arrives as a push.
    void SendRequestNoCallback(uint16_t cmdId);
    void SendNoAck(uint16_t cmdId);
    // Acks of the device's pushes: ack frames with the push's sequence number.
    void SendAck(uint32_t seqNumber, uint16_t cmdId);
    void SendAckWithData(uint32_t seqNumber, uint16_t cmdId, const std::vector<char> &payload);
    // The ack at that V3 address extension (this frame only).
    void SendAckEx(uint32_t seqNumber, uint16_t cmdId, uint8_t extension);
    // Bytes that are no frame of this set, straight to the engine.
    void WriteRawData(const QByteArray &bytes);

    // The set's endpoints, for every later frame.
    void SetReceiver(MODULE_ID receiver);
    void SetSender(MODULE_ID sender);
    // Requests filed from now on may be written again before their time-out once a few of the
    // link's measured round trips have passed without an answer (ZAVCmdIo): for requests the
    // device answers again when they come twice. Their tries and time-outs stay as given.
    void SetEarlyResend(bool on) { m_early = on; }

public slots:
    void OnCommandArrival(const ZAVCommand &command);

protected:
    // A request whose reply is cut by OnAckT for T: the set's callbacks are copied, so the
    // caller's set need not outlive the call, and nothing of this object is kept.
    template <typename T>
    void Request(uint16_t cmdId, unsigned int returnCodeSize, const Callbacks<T> &callbacks, int tries,
                 int timeoutMs, bool flow = false)
    {
        std::function<void(const T &)> success = callbacks.success;
        std::function<void(int, const T *)> failure = callbacks.failure;
        std::function<void()> timeout = callbacks.timeout;
        SendRequest(
            cmdId,
            [returnCodeSize, success, failure](const ZAVCommand &reply) {
                OnAckT<T>(reply, returnCodeSize, success, failure);
            },
            [timeout](const ZAVCommand &command) { OnAckTimeout(command, timeout); }, tries, timeoutMs, flow);
    }

    // The values of the next frame only; the next sender takes them. Payload fillers replace
    // the payload; a record is copied whole, its size being its wire size.
    template <typename R>
    void SetPayloadRecord(const R &record)
    {
        static_assert(ZAVIsWireImage<R>(), "request records are their own wire image");
        packer->payload.assign(sizeof(R), 0);
        std::memcpy(packer->payload.data(), &record, sizeof(R));
    }
    void SetPayloadBytes(const void *data, size_t size);
    void SetPayloadBytes(const std::vector<char> &bytes) { SetPayloadBytes(bytes.data(), bytes.size()); }
    void SetPayloadByte(uint8_t byte) { SetPayloadBytes(&byte, 1); }
    void ClearPayload() { packer->payload.clear(); }
    // V3: the receiver's address extension (0 unless given).
    void SetExtension(uint8_t extension) { packer->extension = extension; }
    // Endpoints other than the set's, for a frame that answers another module (or from another
    // host address) than the set talks to.
    void SetFrameEndpoints(const MODULE_ID &sender, const MODULE_ID &receiver);

    // Builds the frame of the given values into `command` for a caller that writes frames itself
    // (a batch in one raw write) and takes the values as a sender does; false when it cannot be
    // built (nothing to write).
    bool PackFrame(uint32_t ackType, uint16_t cmdId, int seqNumber, ZAVCommand &command);

    // The set's endpoints and command set; payload, extension and ackType/cmdId/seqNumber are
    // only those being given for the next frame.
    std::shared_ptr<ZAVCmdPacker> packer;
    std::shared_ptr<ZAVCmdIo> io;
    Hook hook;

private:
    // A packer for one frame: the set's endpoints and command set, the values given for it (which
    // are taken), and the ack type, command and sequence number of the sender.
    std::shared_ptr<ZAVCmdPacker> TakeFrame(uint32_t ackType, uint16_t cmdId, uint32_t seqNumber);
    bool PackOne(ZAVCmdPacker &frame, int seqNumber, ZAVCommand &command, const char *outcome);
    void FileRequest(uint32_t ackType, uint16_t cmdId, Handler ackHandler, Handler timeoutHandler, int tries,
                     int timeoutMs, bool flow);
    void WriteUnfiled(uint32_t ackType, uint16_t cmdId, uint32_t seqNumber);
    // A request whose frame cannot be built ends as a failure: its ack handler receives no frame
    // (which every typed reply treats as a failure), later on the engine's thread, hook permitting.
    void RefuseRequest(Handler ackHandler);

    bool m_early = false;
    // Endpoints given for the next frame only.
    bool m_frameEndpoints = false;
    MODULE_ID m_frameSender;
    MODULE_ID m_frameReceiver;
};
