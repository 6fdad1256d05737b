/*
 * Finds the payloads of a device by query and push and publishes them in the shared sub_devices
 * table. QueryPosition asks for the device list; its reply fills m_devices and starts a pass, one
 * communication query for each position not yet complete. Replies and time-outs are counted in the
 * pass, and CheckPass publishes the complete positions once the counts match. A repeating poll
 * starts further passes for what is still incomplete. Pushes join the same path: an added payload
 * starts a pass, a removed one is published at once.
 */
#include "ZAVPayloadTracker.h"

#include "ZAVCmdPacker.h"
#include "ZAVCommandBase.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QStringList>

#include <cstring>

namespace zav_payload {

// The field need not end with a zero byte, so the search stops at width: "ab" followed by a zero
// gives two characters, a full field of eight gives all eight. The bytes are read in the local
// 8-bit encoding.
QString FieldText(const uint8_t *field, size_t width)
{
    const void *nul = std::memchr(field, 0, width);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - field) : width;
    return QString::fromLocal8Bit(reinterpret_cast<const char *>(field), static_cast<int>(n));
}

// The low five bits are the first value and the top three the second: 0x28 gives 8 and 1.
MODULE_ID PackedEndpoint(uint8_t packed)
{
    return MODULE_ID(packed & 0x1Fu, (packed >> 5) & 0x07u);
}

// Both words go out low byte first: Request(19, 1) gives the bytes 13 00 01 00 in hexadecimal.
std::vector<char> Request(uint16_t subCommand, uint16_t value)
{
    return {static_cast<char>(subCommand & 0xFF), static_cast<char>(subCommand >> 8),
            static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

} // namespace zav_payload

namespace {

using zav_payload::FieldText;

// Reads the low byte first: 12 00 in hexadecimal gives 18. It checks no bounds, so callers test
// the size before they call it.
uint16_t U16(const std::vector<uint8_t> &d, size_t at)
{
    return static_cast<uint16_t>(d[at] | (d[at + 1] << 8));
}

// A reply that cannot be unpacked gives an empty payload, which the reply handlers refuse as
// shorter than 4 bytes.
std::vector<uint8_t> ReplyPayload(const ZAVCommand &reply)
{
    const auto packer = MakeCmdPacker(reply);
    return packer ? packer->payload : std::vector<uint8_t>();
}

} // namespace

ZAVPayloadTracker::ZAVPayloadTracker(tagDEVICE_ATTRIBUTE &attribute, Traits traits)
    : QObject(nullptr), m_attribute(&attribute), m_sender(attribute.sender), m_receiver(attribute.module),
      m_traits(traits), m_poll(this)
{
    const auto hook = m_life.Watch().Hook();
    m_querySet = std::make_unique<ZAVGeneralCommandSet>(attribute.sender, attribute.module, attribute.cmd_io, hook);
    // Acknowledgements have a set of their own because Acknowledge overwrites its endpoints with
    // those of the push.
    m_ackSet = std::make_unique<ZAVGeneralCommandSet>(attribute.sender, attribute.module, attribute.cmd_io, hook);
    connect(m_querySet.get(), &ZAVGeneralCommandSet::PushPayloadChanged, this,
            &ZAVPayloadTracker::OnPushPayloadChanged);
}

ZAVPayloadTracker::~ZAVPayloadTracker()
{
    // Replies and time-outs still pending hold guarded handlers; revoking the token keeps them
    // from reaching a destroyed tracker.
    m_life.Revoke();
}

bool ZAVPayloadTracker::IsComplete(int position) const
{
    // Looked up with find, so asking for an unknown position answers false without adding it.
    const auto it = m_complete.find(position);
    return it != m_complete.end() && it->second;
}

void ZAVPayloadTracker::Query(const std::vector<char> &payload, ReplyFn onReply, std::function<void()> onTimeout)
{
    ZAVCommandBase &set = QuerySet();
    // Set before each request, so a query goes out with the tracker's endpoints whatever the set
    // held before.
    set.SetSender(m_sender);
    set.SetReceiver(m_receiver);
    // The handlers passed in capture the tracker itself; the guard is what lets them arrive late.
    const ZAVLifeWatch watch = m_life.Watch();
    set.SendRequestWithData(
        kCmdId, payload,
        watch.Guard([onReply](const ZAVCommand &reply) { onReply(ReplyPayload(reply)); }),
        watch.Guard([onTimeout](const ZAVCommand &) { onTimeout(); }), kTries, kTimeoutMs);
}

void ZAVPayloadTracker::QueryPosition()
{
    // Starts from nothing, so a payload missing from the new reply does not linger in m_devices.
    m_devices.clear();
    Query(zav_payload::Request(15, 0), [this](const std::vector<uint8_t> &d) { OnDeviceInfo(d); },
          [tag = m_traits.tag]() { ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo time out"; });
    ZAV_LOG_AS(m_traits.tag, Debug) << "send 0_0x88 QueryDeviceInfo from " << m_sender.type << " 0" << m_sender.index
                                    << " to " << m_receiver.type << " 0" << m_receiver.index << " command: " << 15;
    RegisterNotify();
    // The poll repeats the question for positions whose query failed or timed out. When all are
    // complete, a pass sends nothing.
    m_poll.StartRepeating(kPollMs, [this] { QueryCommunicationInfo(); });
}

void ZAVPayloadTracker::OnDeviceInfo(const std::vector<uint8_t> &d)
{
    const char *tag = m_traits.tag;
    ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return size: " << d.size();
    if (d.size() < 4) {
        ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return but the size of data is less than " << 4;
        return;
    }
    // A reply carries the number after its request: 16 answers 15, as 18 answers 17 and 20 answers
    // 19.
    if (U16(d, 0) != 16) {
        ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return but the command is: " << U16(d, 0)
                               << ", not the expected: " << 16;
        return;
    }
    if (U16(d, 2) != 0) {
        ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return a ret_code : 0x"
                               << QString("%1").arg(U16(d, 2), 2, 16, QChar('0')).toStdString() << ", not success";
        return;
    }
    // Tested only now, so a reply of just four bytes with an error code is still logged with that
    // code.
    if (d.size() < 5) {
        ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return but size is less than " << 5;
        return;
    }
    const size_t n = d[4];
    ZAV_LOG_AS("SubDevicMgr", Debug) << "The sub device number is: " << n;
    // The count is the device's word; the records must be there too.
    if (d.size() < 5 + kRecordSize * n) {
        ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return but the size of data is less than " << 5 + kRecordSize * n;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // Records follow the five header bytes. In each, bytes 0 to 7 hold the name, 8 to 15 the
        // second name, and 16 and 17 the position, low byte first.
        const uint8_t *r = d.data() + 5 + kRecordSize * i;
        const int position = r[16] | (r[17] << 8);
        SubDeviceInfo &info = m_devices[position];
        info.name = FieldText(r, 8).toLower();
        info.second_name = FieldText(r + 8, 8);
        // Reset even for a position that was complete before, so the pass below asks for its
        // endpoints again.
        m_complete[position] = false;
        ZAV_LOG_AS(tag, Debug) << "Subdevice index: " << i << ", device_name: " << info.name.toStdString()
                               << ", vendor_name: " << info.second_name.toStdString() << ", position: " << position;
    }
    // The first pass starts at once instead of waiting for the poll.
    QueryCommunicationInfo();
}

void ZAVPayloadTracker::SendRegister(uint16_t code)
{
    const char *what = code == 1 ? "RegisterNotify" : "UnRegisterNotify";
    // Kept as a string of its own and copied into the handler, which runs after this function has
    // returned. The pointer what needs no copy, as it refers to a literal.
    const std::string timeoutLine = std::string(what) + " time out";
    Query(zav_payload::Request(19, code), [this, what](const std::vector<uint8_t> &d) { OnRegisterReply(what, d); },
          [tag = m_traits.tag, timeoutLine]() { ZAV_LOG_AS(tag, Debug) << timeoutLine; });
    ZAV_LOG_AS(m_traits.tag, Debug) << "send 0_0x88 QueryDeviceInfo from " << m_sender.type << " 0" << m_sender.index
                                    << " to " << m_receiver.type << " 0" << m_receiver.index << " command: " << 19
                                    << " code: " << code;
    // Follows the last request sent, not its outcome: OnRegisterReply does no more than log the
    // reply.
    m_registered = code == 1;
}

void ZAVPayloadTracker::RegisterNotify()
{
    SendRegister(1);
}

void ZAVPayloadTracker::UnRegisterNotify()
{
    SendRegister(2);
}

void ZAVPayloadTracker::OnRegisterReply(const char *what, const std::vector<uint8_t> &d)
{
    const char *tag = m_traits.tag;
    ZAV_LOG_AS(tag, Debug) << "QueryDeviceInfo return size: " << d.size();
    if (d.size() < 4)
        ZAV_LOG_AS(tag, Debug) << what << " return but the size of data is less than " << 4;
    else if (U16(d, 0) != 20)
        ZAV_LOG_AS(tag, Debug) << what << " return but the command is: " << U16(d, 0) << ", not the expected: " << 20;
    else if (U16(d, 2) != 0)
        ZAV_LOG_AS(tag, Debug) << what << " return a ret_code : 0x"
                               << QString("%1").arg(U16(d, 2), 2, 16, QChar('0')).toStdString() << ", not success";
    else
        ZAV_LOG_AS(tag, Debug) << what << " success";
}

void ZAVPayloadTracker::QueryCommunicationInfo()
{
    // One pass: its replies and time-outs count into its own counters, which live as long as
    // the last of its handlers.
    auto pass = std::make_shared<Pass>();
    for (const auto &[position, info] : m_devices) {
        // A position with no entry yet gets one here with the value false, and so is asked.
        if (m_complete[position])
            continue;
        ++pass->sent;
        std::vector<char> payload = zav_payload::Request(17, static_cast<uint16_t>(position));
        // One byte follows the two words, so position 2 is asked with 11 00 02 00 01 in
        // hexadecimal.
        payload.push_back(1);
        // Copies for the handlers, which run later, when the entry may already have been erased
        // from m_devices.
        const QString name = info.name;
        const int at = position;
        Query(
            payload, [this, pass, at, name](const std::vector<uint8_t> &d) { OnCommunicationInfo(pass, at, name, d); },
            [this, pass, at]() {
                // A time-out counts as an answer, so one silent payload does not hold back the
                // others. Its position stays incomplete and the next poll asks again.
                ++pass->answered;
                CheckPass(*pass);
                ZAV_LOG_AS(m_traits.tag, Debug) << "QueryCommunicationInfo time out, position: " << at;
            });
        ZAV_LOG_AS(m_traits.tag, Debug) << "send 0_0x88 QueryCommunicationInfo from " << m_sender.type << " 0"
                                        << m_sender.index << " to " << m_receiver.type << " 0" << m_receiver.index
                                        << " command: " << 17 << ", position: " << position;
    }
}

void ZAVPayloadTracker::CheckPass(const Pass &pass)
{
    // With three queries sent, two replies and one time-out publish on the third. A pass that sent
    // nothing publishes nothing.
    if (pass.sent != 0 && pass.answered == pass.sent)
        PublishSubDevices();
}

void ZAVPayloadTracker::OnCommunicationInfo(const std::shared_ptr<Pass> &pass, int position,
                                            const QString &deviceName, const std::vector<uint8_t> &d)
{
    const char *tag = m_traits.tag;
    // Counted before any check, so a reply refused below still moves the pass towards its end.
    ++pass->answered;
    ZAV_LOG_AS(tag, Debug) << "position: " << position << " return the QueryCommunicationInfo";
    ZAV_LOG_AS(tag, Debug) << "the v1 data size in the return: " << d.size();
    if (d.size() < 4) {
        ZAV_LOG_AS(tag, Debug) << "QueryCommunicationInfo return but the size of data is less than " << 4;
        return CheckPass(*pass);
    }
    if (U16(d, 0) != 18) {
        ZAV_LOG_AS(tag, Debug) << "QueryCommunicationInfo return but the command is: " << U16(d, 0)
                               << ", not the expected: " << 18;
        return CheckPass(*pass);
    }
    ZAV_LOG_AS(tag, Debug) << "action in ntf_code : " << int(d[2]);
    // Any other value leaves the position incomplete, so a later pass repeats the query.
    if (d[2] != 0x44)
        return CheckPass(*pass);
    if (d.size() < 5) {
        ZAV_LOG_AS(tag, Debug) << "QueryCommunicationInfo return but size is less than " << 5;
        return CheckPass(*pass);
    }
    const size_t n = d[4];
    ZAV_LOG_AS("SubDevicMgr", Debug) << "The info cnt is: " << n;
    if (d.size() < 5 + kEntrySize * n) {
        ZAV_LOG_AS(tag, Debug) << "QueryCommunicationInfo return but the size of data is less than "
                               << 5 + kEntrySize * n;
        return CheckPass(*pass);
    }
    // A push may have removed the payload since the query went out. Using find instead of the
    // index operator keeps a late reply from bringing it back.
    const auto record = m_devices.find(position);
    if (record == m_devices.end()) {
        ZAV_LOG_AS(tag, Debug) << "QueryCommunicationInfo return but can't find the device maybe have been removed, "
                                  "position: "
                               << position;
        return;
    }
    // Byte 3 is used only where the traits ask for it. The same value goes into the host's
    // extension and the entry's flag, 0 otherwise.
    const uint8_t link = m_traits.keepsLinkByte ? d[3] : 0;
    for (size_t i = 0; i < n; ++i) {
        // In each entry, bytes 0 to 7 hold the host name, byte 8 the packed host, byte 9 the
        // packed sender and bytes 10 to 13 the IPv4 address.
        const uint8_t *e = d.data() + 5 + kEntrySize * i;
        SubDeviceInfo::CommInfo entry;
        entry.host = zav_payload::PackedEndpoint(e[8]);
        entry.host.name = deviceName;
        entry.host.extension = link;
        entry.sender = zav_payload::PackedEndpoint(e[9]);
        entry.flag = link;
        entry.ipv4 = QStringLiteral("%1.%2.%3.%4").arg(e[10]).arg(e[11]).arg(e[12]).arg(e[13]);
        const QString hostName = FieldText(e, 8);
        ZAV_LOG_AS(tag, Debug) << "CommunicationInfo index: " << i << ", host_name: " << hostName.toStdString()
                               << ", host_id: " << entry.host.type << " 0" << entry.host.index
                               << ", sender_host_id: " << entry.sender.type << " 0" << entry.sender.index
                               << ", ip: " << entry.ipv4.toStdString();
        // Keyed by host name: of two entries with the same name the later one stays.
        record->second.comm_infos[hostName] = entry;
    }
    // Set before CheckPass, because publishing skips positions that are not complete.
    m_complete[position] = true;
    OnPositionComplete(position);
    CheckPass(*pass);
}

void ZAVPayloadTracker::PublishSubDevices()
{
    // Rebuilt from scratch, which is how removed payloads leave the table. A position being
    // queried again is absent until its reply has been accepted.
    m_attribute->sub_devices.clear();
    for (const auto &[position, info] : m_devices) {
        if (!m_complete[position])
            continue;
        // The shared table has no room for a position below 0; it stays known here alone.
        if (position < 0) {
            ZAV_LOG_AS(m_traits.tag, Debug) << "position " << position << " below 0 is not published";
            continue;
        }
        // The cast relies on the check above: -1 would become the key 4294967295.
        m_attribute->sub_devices[static_cast<uint32_t>(position)] = info;
    }
    // Emitted after the table is filled, since directly connected slots read it at once.
    emit SubDeviceChanged();
}

void ZAVPayloadTracker::Acknowledge(const MODULE_ID &pushSender, const MODULE_ID &pushReceiver, uint32_t seq,
                                    uint16_t code)
{
    // The endpoints swap roles: the receiver of the push answers its sender, with the sequence
    // number of the push.
    m_ackSet->SetSender(pushReceiver);
    m_ackSet->SetReceiver(pushSender);
    ZAV_LOG_AS(m_traits.tag, Debug) << "return 0_0x87 from " << pushReceiver.type << " 0" << pushReceiver.index
                                    << " to " << pushSender.type << " 0" << pushSender.index << ", ret_code: " << code
                                    << ", seq_number: " << seq;
    m_ackSet->AckPayloadChanged(seq, zav_payload::Request(6, code));
}

void ZAVPayloadTracker::OnPushPayloadChanged(std::vector<char> received, MODULE_ID sender, MODULE_ID receiver,
                                             uint32_t seq)
{
    const char *tag = m_traits.tag;
    // Copied to unsigned bytes, so values from 0x80 up are not sign-extended when two are joined
    // to a word.
    const std::vector<uint8_t> d(received.begin(), received.end());
    ZAV_LOG_AS(tag, Debug) << "received push PayloadChanged(0_0x87) from " << sender.type << " 0" << sender.index
                           << " to " << receiver.type << " 0" << receiver.index << ", data_size: " << d.size();
    if (!m_registered)
        ZAV_LOG_AS(tag, Debug) << "not receive push";
    if (d.size() < 2) {
        ZAV_LOG_AS(tag, Debug) << "the size of push data is less than " << 2;
        return Acknowledge(sender, receiver, seq, 6);
    }
    // Dropped without an acknowledgement, unlike pushes that are too short, which are answered
    // with code 6.
    if (U16(d, 0) != 5) {
        ZAV_LOG_AS(tag, Debug) << "the command in push is: " << U16(d, 0) << ", not the expected: " << 5;
        return;
    }
    // The fixed offsets read below go up to byte 28 and rest on this check.
    if (d.size() < kPushSize) {
        ZAV_LOG_AS(tag, Debug) << "the size of push data is less than " << kPushSize;
        return Acknowledge(sender, receiver, seq, 6);
    }
    const uint8_t action = d[2];
    // With an offset of 1, byte value 3 gives position 2 and byte value 0 gives -1, which
    // PublishSubDevices keeps out of the shared table.
    const int position = int(d[28]) - m_traits.positionOffset;
    ZAV_LOG_AS(tag, Debug) << "action : " << int(action) << ", position: " << int(d[28]) << ", changed to "
                           << position;
    Acknowledge(sender, receiver, seq, 0);
    if (action == 0x11) {
        SubDeviceInfo &info = m_devices[position];
        info.name = FieldText(d.data() + 12, 8).toLower();
        info.second_name = FieldText(d.data() + 20, 8);
        // A payload already known at this position counts as changed: its names are replaced and
        // its endpoints asked for again.
        m_complete[position] = false;
        QueryCommunicationInfo();
    } else if (action == 0x22) {
        // Both maps drop the position, so no later pass asks for it. No query is needed, and the
        // smaller table is published right away.
        m_devices.erase(position);
        m_complete.erase(position);
        PublishSubDevices();
    }
}
