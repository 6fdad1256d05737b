#pragma once
// The payload trackers against the device simulator on a pseudo-terminal: the real serial
// transport and request engine, scripted 0x88 replies, pushes sent by the simulated device, and
// the process clock held by hand (the 500 ms poll, resends and time-outs happen when it moves).
#include "SerialIo.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVSimFixture.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <memory>

namespace paytest {

// Little-endian 16-bit value in hexadecimal.
inline QByteArray U16(int v)
{
    return QByteArray::number(v & 0xFF, 16).rightJustified(2, '0') +
           QByteArray::number((v >> 8) & 0xFF, 16).rightJustified(2, '0');
}
inline QByteArray U8(int v)
{
    return QByteArray::number(v & 0xFF, 16).rightJustified(2, '0');
}
// A fixed text field of width bytes.
inline QByteArray Text(const QByteArray &text, int width)
{
    return text.left(width).toHex().leftJustified(width * 2, '0');
}
// One payload record of the list reply.
inline QByteArray Record(const QByteArray &name, const QByteArray &vendor, int position)
{
    return Text(name, 8) + Text(vendor, 8) + U16(position);
}
// The list reply: command 16, ret_code, count and records.
inline QByteArray ListReply(int count, const QList<QByteArray> &records, int retCode = 0, int cmd = 16)
{
    QByteArray hex = U16(cmd) + U16(retCode) + U8(count);
    for (const QByteArray &r : records)
        hex += r;
    return hex;
}
// One communication entry: host name, packed host and sender endpoints, IPv4, 27 unread bytes.
inline QByteArray Entry(const QByteArray &host, int hostType, int hostIndex, int senderType, int senderIndex,
                        const QByteArray &ip4hex)
{
    return Text(host, 8) + U8(hostType | hostIndex << 5) + U8(senderType | senderIndex << 5) + ip4hex +
           QByteArray(54, 'e');
}
inline QByteArray CommReply(int count, const QList<QByteArray> &entries, int ntf = 0x44, int byte3 = 0,
                            int cmd = 18)
{
    QByteArray hex = U16(cmd) + U8(ntf) + U8(byte3) + U8(count);
    for (const QByteArray &e : entries)
        hex += e;
    return hex;
}
// The payload-changed push: command 5, action, names and position byte (34 bytes).
inline QByteArray Push(int action, const QByteArray &name, const QByteArray &vendor, int positionByte)
{
    return U16(5) + U8(action) + QByteArray(18, '9') + Text(name, 8) + Text(vendor, 8) + U8(positionByte) +
           QByteArray(10, '7');
}

class PayloadSimTest : public ZAVSimFixture
{
protected:
    void SetUp() override
    {
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start(Handlers())) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 115200));
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->sender = MODULE_ID(10, 1);
        attribute->module = MODULE_ID(3, 6);
    }
    void TearDown() override
    {
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }
    virtual QStringList Handlers() const { return {}; }

    // The 0x88 requests whose payload starts with prefix (hex) that reached the device.
    int Asked(const QByteArray &prefix, int version = 1) const
    {
        int n = 0;
        for (const QJsonObject &f : Requests(0, 0x88))
            if (f.value("version").toInt() == version && f.value("payload").toString().startsWith(prefix))
                ++n;
        return n;
    }
    void AnswerQuery(const QByteArray &prefix, const QByteArray &reply, int times = -1, int version = 1)
    {
        Answer({{"cmd_set", 0}, {"cmd_id", 0x88}, {"version", version}, {"payload", QString(prefix)}}, reply, times);
    }
    void SilenceQuery(const QByteArray &prefix, int version = 1)
    {
        Silence({{"cmd_set", 0}, {"cmd_id", 0x88}, {"version", version}, {"payload", QString(prefix)}});
    }
    static QByteArray CommPrefix(int position) { return "1100" + U16(position) + "01"; }

    // A frame from the payload module to the host.
    void SendPush(int cmdSet, int cmdId, const QByteArray &payloadHex, int seq)
    {
        sim.Send(QJsonObject{{"version", 1},
                             {"sender", QJsonArray{8, 1}},
                             {"receiver", QJsonArray{10, 3}},
                             {"seq", seq},
                             {"cmd_set", cmdSet},
                             {"cmd_id", cmdId},
                             {"ack", false},
                             {"payload", QString(payloadHex)}});
    }
    // Acks of push 0x87 that reached the device, as "seq:payload".
    QStringList Acks() const
    {
        QStringList out;
        for (const QJsonObject &f : DeviceFrames())
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == 0x87 && f.value("ack").toBool())
                out << QString("%1:%2").arg(f.value("seq").toInt()).arg(f.value("payload").toString());
        return out;
    }
    // Sends a push of an action that changes nothing and waits for its ack: every push sent
    // before has been handled. The clock stays where it is.
    void PushBarrier()
    {
        const int seq = ++m_barrierSeq;
        SendPush(0, 0x87, Push(0x33, "mark", "m", 9), seq);
        ASSERT_TRUE(zavtest::WaitFor([&] { return Acks().contains(QString("%1:06000000").arg(seq)); }));
    }

    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    int m_barrierSeq = 0x7000;
};

} // namespace paytest
