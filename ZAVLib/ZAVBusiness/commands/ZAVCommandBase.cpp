/*
 * Turns the values a command method has set into one frame and sends it, and sorts the engine's
 * unmatched frames into pushes. TakeFrame moves those values out of the shared packer into a fresh
 * one, and PackOne encodes it. From there FileRequest hands the command with its handlers to the
 * engine, while WriteUnfiled writes it once and keeps nothing. Payload, extension and frame
 * endpoints must therefore be set before the sender is called. In the other direction
 * OnCommandArrival filters by protocol, command set and receiver before the derived set sees a
 * push.
 */
#include "ZAVCommandBase.h"

#include "ZAVCmdIo.h"
#include "ZAVLogger.h"
#include "ZAVV1CmdPacker.h"
#include "ZAVV3CmdPacker.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace {

constexpr uint32_t kAckNone = 0;
constexpr uint32_t kAckKind1 = 1;
constexpr uint32_t kAckRequest = 2;

// Device types of the host side: pushes addressed to them are ours.
constexpr uint32_t kDtPc = 10;
constexpr uint32_t kDtMobileApp = 2;

QString Endpoint(const MODULE_ID &id)
{
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(DeviceTypeName(id.type))).arg(id.index);
}

} // namespace

ZAVCommandBase::ZAVCommandBase(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &cmdIo,
                               Hook gate, int protocolType)
    : QObject(nullptr), io(cmdIo), hook(std::move(gate))
{
    // Only 4 selects V3. Any other number, 3 for example, gets the V1 packer, and 3 is also logged
    // as an error.
    if (protocolType == kProtocolV3)
        packer = std::make_shared<ZAVV3CmdPacker>();
    else
        packer = std::make_shared<ZAVV1CmdPacker>();
    if (protocolType != kProtocolV1 && protocolType != kProtocolV3)
        ZAV_LOG(Error)
            << "protocol type " << protocolType << " has no packer; V1 frames are used";
    packer->sender = sender;
    packer->receiver = receiver;
    packer->encryptType = 0;
    // Qt drops this connection when either object is destroyed, so the engine may outlive the set.
    // Without an engine no pushes arrive at all.
    if (io)
        connect(io.get(), &ZAVCmdIo::CommandArrive, this, &ZAVCommandBase::OnCommandArrival);
}

ZAVCommandBase::~ZAVCommandBase()
{
    // Clears this object's copy only. Closures already queued by RefuseRequest or FileRequest hold
    // their own copies, so it is the owner's hook answering false that silences them.
    hook = nullptr;
}

void ZAVCommandBase::SendRequest(uint16_t cmdId, Handler ackHandler, Handler timeoutHandler, int tries,
                                 int timeoutMs, bool flow)
{
    FileRequest(kAckRequest, cmdId, std::move(ackHandler), std::move(timeoutHandler), tries, timeoutMs, flow);
}

void ZAVCommandBase::SendRequestWithData(uint16_t cmdId, const std::vector<char> &payload, Handler ackHandler,
                                         Handler timeoutHandler, int tries, int timeoutMs)
{
    // Replaces whatever a payload setter left, and must come before FileRequest, which takes the
    // payload.
    packer->payload.assign(payload.begin(), payload.end());
    FileRequest(kAckRequest, cmdId, std::move(ackHandler), std::move(timeoutHandler), tries, timeoutMs, false);
}

void ZAVCommandBase::SendRequestKind1(uint16_t cmdId, Handler ackHandler, Handler timeoutHandler, int tries,
                                      int timeoutMs)
{
    FileRequest(kAckKind1, cmdId, std::move(ackHandler), std::move(timeoutHandler), tries, timeoutMs, false);
}

void ZAVCommandBase::SendRequestNoCallback(uint16_t cmdId)
{
    WriteUnfiled(kAckRequest, cmdId, 0);
}

void ZAVCommandBase::SendNoAck(uint16_t cmdId)
{
    WriteUnfiled(kAckNone, cmdId, 0);
}

void ZAVCommandBase::SendAck(uint32_t seqNumber, uint16_t cmdId)
{
    // The payload is not cleared here: SendAckWithData and derived sets fill it first and rely on
    // it going out with this ack.
    WriteUnfiled(ZAVCmdPacker::kAckFrame, cmdId, seqNumber);
}

void ZAVCommandBase::SendAckWithData(uint32_t seqNumber, uint16_t cmdId, const std::vector<char> &payload)
{
    packer->payload.assign(payload.begin(), payload.end());
    SendAck(seqNumber, cmdId);
}

void ZAVCommandBase::SendAckEx(uint32_t seqNumber, uint16_t cmdId, uint8_t extension)
{
    // Has to precede SendAck, because TakeFrame reads the extension and sets it back to 0.
    SetExtension(extension);
    SendAck(seqNumber, cmdId);
}

void ZAVCommandBase::WriteRawData(const QByteArray &bytes)
{
    if (io)
        io->WriteRawData(bytes);
}

void ZAVCommandBase::SetPayloadBytes(const void *data, size_t size)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    // An empty vector may give a null pointer, so both cases end as an empty payload. A null
    // pointer with a non-zero size does too.
    if (size == 0 || !bytes)
        packer->payload.clear();
    else
        packer->payload.assign(bytes, bytes + size);
}

void ZAVCommandBase::SetReceiver(MODULE_ID receiver)
{
    // Also changes the module that OnCommandArrival compares the senders of pushes with.
    packer->receiver = receiver;
}

void ZAVCommandBase::SetSender(MODULE_ID sender)
{
    packer->sender = sender;
}

void ZAVCommandBase::SetFrameEndpoints(const MODULE_ID &sender, const MODULE_ID &receiver)
{
    // A flag marks the override instead of a test of the ids, so any endpoints can be given, zero
    // ones included.
    m_frameEndpoints = true;
    m_frameSender = sender;
    m_frameReceiver = receiver;
}

std::shared_ptr<ZAVCmdPacker> ZAVCommandBase::TakeFrame(uint32_t ackType, uint16_t cmdId, uint32_t seqNumber)
{
    std::shared_ptr<ZAVCmdPacker> frame;
    if (packer->ProtocolType() == kProtocolV3)
        frame = std::make_shared<ZAVV3CmdPacker>();
    else
        frame = std::make_shared<ZAVV1CmdPacker>();
    // The override replaces both ends together, so whoever gives one must give the other as well.
    frame->sender = m_frameEndpoints ? m_frameSender : packer->sender;
    frame->receiver = m_frameEndpoints ? m_frameReceiver : packer->receiver;
    frame->cmdSet = packer->cmdSet;
    frame->encryptType = packer->encryptType;
    frame->ackType = ackType;
    frame->cmdId = cmdId;
    frame->seqNumber = seqNumber;
    frame->extension = packer->extension;
    frame->payload = std::move(packer->payload);
    // What was given for this frame is spent, whether or not the frame can be built.
    packer->payload.clear();
    // The set's endpoints, command set and encryption type are left alone, since later frames
    // start from them.
    packer->extension = 0;
    packer->ackType = 0;
    packer->cmdId = 0;
    packer->seqNumber = 0;
    // The stored endpoints keep their old values, but nothing reads them while the flag is down.
    m_frameEndpoints = false;
    return frame;
}

bool ZAVCommandBase::PackOne(ZAVCmdPacker &frame, int seqNumber, ZAVCommand &command, const char *outcome)
{
    // The outcome text serves only the log line. What really happens to an unbuilt frame is up to
    // the caller.
    if (frame.Pack(command, seqNumber))
        return true;
    ZAV_LOG(Error) << "frame not built, " << outcome << ": cmd_set " << frame.cmdSet << ", cmd_id " << frame.cmdId
                   << ", payload " << frame.payload.size() << " bytes, to " << Endpoint(frame.receiver);
    return false;
}

bool ZAVCommandBase::PackFrame(uint32_t ackType, uint16_t cmdId, int seqNumber, ZAVCommand &command)
{
    const std::shared_ptr<ZAVCmdPacker> frame = TakeFrame(ackType, cmdId, static_cast<uint32_t>(seqNumber));
    return PackOne(*frame, seqNumber, command, "left out");
}

void ZAVCommandBase::FileRequest(uint32_t ackType, uint16_t cmdId, Handler ackHandler, Handler timeoutHandler,
                                 int tries, int timeoutMs, bool flow)
{
    ZAVCommand command;
    // Packing comes before the engine check, so a frame that cannot be built ends in the ack
    // handler even when there is no engine. The handler is moved away only on this path that
    // returns.
    if (!PackOne(*TakeFrame(ackType, cmdId, 0), 0, command, "request refused")) {
        RefuseRequest(std::move(ackHandler));
        return;
    }
    if (!io) {
        // No engine at all is a closed link: the request times out, later, as on a closed engine.
        Hook gate = hook;
        // The closure holds copies and not this object, so the set may be gone by the time it runs
        // on the application's thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [command, timeoutHandler, gate]() {
            if (timeoutHandler && gate && gate())
                timeoutHandler(command);
        }, Qt::QueuedConnection);
        return;
    }
    // The counts become unsigned here, so callers must not pass negative ones: -1 would turn into
    // 4294967295.
    const auto writeTries = static_cast<uint32_t>(tries);
    const auto writeTimeout = static_cast<uint32_t>(timeoutMs);
    if (flow)
        io->FlowWriteCommand(command, std::move(ackHandler), std::move(timeoutHandler), writeTries, false,
                             writeTimeout, hook, m_early);
    else
        io->WriteCommand(command, std::move(ackHandler), std::move(timeoutHandler), writeTries, false,
                         writeTimeout, hook, m_early);
}

void ZAVCommandBase::WriteUnfiled(uint32_t ackType, uint16_t cmdId, uint32_t seqNumber)
{
    ZAVCommand command;
    const int seq = static_cast<int>(seqNumber);
    if (!PackOne(*TakeFrame(ackType, cmdId, seqNumber), seq, command, "nothing sent"))
        return;
    // With no engine the frame is dropped without a log line, and its values are spent all the
    // same.
    if (io)
        io->WriteData(command.wireFrame);
}

void ZAVCommandBase::RefuseRequest(Handler ackHandler)
{
    // The context decides the thread. Queuing keeps the ack handler from running inside the send
    // call, and if the context object is destroyed first, the handler is not run.
    QObject *context = io ? static_cast<QObject *>(io.get()) : QCoreApplication::instance();
    Hook gate = hook;
    QMetaObject::invokeMethod(context, [ackHandler, gate]() {
        if (ackHandler && gate && gate())
            ackHandler(ZAVCommand());
    }, Qt::QueuedConnection);
}

void ZAVCommandBase::OnCommandArrival(const ZAVCommand &command)
{
    // Checked before parsing, so MakeCmdPacker is only given frames of this set's own protocol.
    if (command.protocolType != packer->ProtocolType())
        return;
    std::shared_ptr<ZAVCmdPacker> push = MakeCmdPacker(command);
    // The engine is shared, so each set connected to it sees this signal and keeps only its own
    // command set.
    if (push->cmdSet != packer->cmdSet)
        return;
    // Only the device type is compared; the receiver's index plays no part.
    if (push->receiver.type != kDtPc && push->receiver.type != kDtMobileApp)
        return;
    // Pushes are taken from any module, as the devices expect; a sender other than the module
    // this set talks to is noted for whoever traces a device.
    if (packer->receiver.type != 0 && !(push->sender.type == packer->receiver.type &&
                                        push->sender.index == packer->receiver.index))
        ZAV_LOG(Debug)
            << "push cmd_id " << push->cmdId << " from " << Endpoint(push->sender) << ", set talks to "
            << Endpoint(packer->receiver);
    PushDataArrival(std::move(push));
}
