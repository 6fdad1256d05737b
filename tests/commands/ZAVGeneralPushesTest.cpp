// Pushes of the general command set: the simulated module (devsim_general.py) sends them over a
// pseudo-terminal through the real serial transport and engine; they must reach their signals on
// the set's thread with their arguments, the ping must be answered first, byte for byte as the
// module expects, and every argument type must cross to a listener on another thread.
#include "CommandTestUtil.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QThread>

#include <mutex>

using cmdtest::Counting;
using cmdtest::ExpectFrame;
using cmdtest::SimLink;
using cmdtest::Tally;

namespace {

using Set = ZAVGeneralCommandSet;

QByteArray Hex(const std::vector<char> &bytes)
{
    return QByteArray(bytes.data(), static_cast<int>(bytes.size())).toHex();
}

// What the set emitted, in order, as "signal args" lines, and whether any ran off the main thread.
struct Heard
{
    QStringList lines;
    std::vector<std::shared_ptr<ZAVCmdPacker>> packers;
    std::vector<RebootNotification2> reboots;
    bool offThread = false;

    void Add(const QString &line)
    {
        offThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        lines << line;
    }
};

QString Id(const MODULE_ID &id)
{
    return QStringLiteral("%1.%2").arg(id.type).arg(id.index);
}

class Pushes : public SimLink
{
protected:
    void SetUp() override
    {
        SimLink::SetUp();
        if (HasFatalFailure())
            return;
        set = std::make_unique<Set>(MODULE_ID(10, 1), MODULE_ID(3, 6), io, [] { return true; });
    }
    void TearDown() override
    {
        set.reset();
        SimLink::TearDown();
    }

    void Listen(Heard &h)
    {
        Set *s = set.get();
        QObject::connect(s, &Set::PushPing, [&h](uint16_t seq, MODULE_ID from, MODULE_ID to, std::vector<char> p) {
            h.Add(QStringLiteral("ping %1 %2 %3 %4").arg(seq).arg(Id(from), Id(to), QString(Hex(p))));
        });
        QObject::connect(s, &Set::PushFirmwareUpgradeStatus,
                         [&h](std::vector<char> status) { h.Add(QStringLiteral("status ") + Hex(status)); });
        QObject::connect(s, &Set::PushUpgradeRebootStatus, [&h](RebootNotification2 r) {
            h.reboots.push_back(r);
            h.Add(QStringLiteral("reboot %1 %2").arg(r.field0.Value()).arg(r.field2));
        });
        QObject::connect(s, &Set::PushConsistenryUpgradeReq, [&h](uint8_t kind, uint32_t seq, MODULE_ID from, MODULE_ID to) {
            h.Add(QStringLiteral("consistency %1 %2 %3 %4").arg(kind).arg(seq).arg(Id(from), Id(to)));
        });
        QObject::connect(s, &Set::PushAuth, [&h](uint8_t type, uint8_t index, uint32_t seq) {
            h.Add(QStringLiteral("auth %1 %2 %3").arg(type).arg(index).arg(seq));
        });
        QObject::connect(s, &Set::PushJkqFile, [&h](std::vector<char> data) { h.Add(QStringLiteral("file ") + Hex(data)); });
        QObject::connect(s, &Set::PushDeviceRegister, [&h](std::shared_ptr<ZAVCmdPacker> p) {
            h.packers.push_back(p);
            h.Add(QStringLiteral("register %1").arg(p->seqNumber));
        });
        QObject::connect(s, &Set::PushTransferRegister, [&h](std::shared_ptr<ZAVCmdPacker> p) {
            h.packers.push_back(p);
            h.Add(QStringLiteral("transfer %1").arg(p->seqNumber));
        });
        QObject::connect(s, &Set::PushIndustrialSecurityConfig, [&h](std::shared_ptr<ZAVCmdPacker> p) {
            h.packers.push_back(p);
            h.Add(QStringLiteral("security %1 %2").arg(p->seqNumber).arg(QString(Hex(std::vector<char>(p->payload.begin(), p->payload.end())))));
        });
        QObject::connect(s, &Set::PushPayloadChanged, [&h](std::vector<char> p, MODULE_ID from, MODULE_ID to, uint32_t seq) {
            h.Add(QStringLiteral("payload %1 %2 %3 %4").arg(QString(Hex(p)), Id(from), Id(to)).arg(seq));
        });
        QObject::connect(s, &Set::PushDataReportInfo, [&h](std::vector<char> p, uint32_t seq) {
            h.Add(QStringLiteral("report %1 %2").arg(QString(Hex(p))).arg(seq));
        });
        QObject::connect(s, &Set::PushGeneralFileTransfer, [&h](std::vector<char> p, MODULE_ID from, MODULE_ID to, uint32_t seq) {
            h.Add(QStringLiteral("transfer-frame %1 %2 %3 %4").arg(QString(Hex(p)), Id(from), Id(to)).arg(seq));
        });
        QObject::connect(s, &Set::PushFcLog, [&h](std::vector<char>) { h.Add(QStringLiteral("fclog")); });
    }

    // One push of the module at `from` to `to`.
    void Push(int cmdId, int seq, const QByteArray &payloadHex, const QJsonArray &to = QJsonArray{10, 1},
              const QJsonArray &from = QJsonArray{3, 6}, QJsonObject extra = QJsonObject())
    {
        extra.insert("cmd", "general_push");
        extra.insert("module", from);
        extra.insert("host", to);
        extra.insert("cmd_id", cmdId);
        extra.insert("seq", seq);
        extra.insert("payload", QString::fromLatin1(payloadHex));
        sim.Command(extra);
    }

    // Pushes behind a report push that marks the end: once the marker is heard, everything sent
    // before it has been dispatched.
    QStringList HeardAfter(Heard &h, const std::function<void()> &send)
    {
        const int from = h.lines.size();
        send();
        Push(0x76, 9999, "ff");
        const QString marker = QStringLiteral("report ff 9999");
        // Only a marker heard after this call's pushes counts: earlier calls left theirs behind.
        EXPECT_TRUE(zavtest::WaitFor([&] { return h.lines.mid(from).contains(marker); }));
        QStringList out = h.lines.mid(from);
        out.removeAll(marker);
        return out;
    }

    QJsonArray Acks() { return sim.Command(QJsonObject{{"cmd", "general_acks"}}).value("acks").toArray(); }

    std::unique_ptr<Set> set;
};

TEST_F(Pushes, EachKnownPushBecomesItsSignalOnTheSetsThread)
{
    Heard h;
    Listen(h);
    // The engine hands unmatched general-file-transfer frames to whoever listens for them; a user
    // of the set connects its dispatch there.
    QObject::connect(io.get(), &ZAVCmdIo::DataTransferArrive, set.get(), &Set::OnCommandArrival);

    const QStringList heard = HeardAfter(h, [&] {
        Push(0x00, 500, "0102");
        Push(0x0F, 501, "06");
        Push(0x1F, 502, "aabb");
        Push(0x2A, 503, "0c0d", QJsonArray{2, 0});
        Push(0x35, 504, "", QJsonArray{10, 1}, QJsonArray{11, 2});
        Push(0x37, 505, "09");
        Push(0x42, 506, "");
        Push(0x42, 507, "00010203040506070809");
        Push(0x47, 508, "341202");
        Push(0x76, 509, "7677");
        Push(0x81, 510, "01");
        Push(0x82, 511, "");
        Push(0x87, 512, "8788", QJsonArray{10, 4});
    });
    EXPECT_FALSE(h.offThread);
    const QStringList expected = {
        "ping 500 3.6 10.1 0102",
        "consistency 6 501 3.6 10.1",
        "file aabb",
        "transfer-frame 0c0d 3.6 2.0 503",
        "auth 11 2 504",
        "security 505 09",
        // Sender type and index, receiver type and index, the extension (0 on V1), the payload.
        "status 03060a0100",
        "status 03060a010000010203040506070809",
        "reboot 4660 2",
        "report 7677 509",
        "register 510",
        "transfer 511",
        "payload 8788 3.6 10.4 512",
    };
    EXPECT_EQ(heard, expected);
    // The packer signals hand over the received packer itself: every field of the push is there.
    ASSERT_EQ(h.packers.size(), 3u);
    EXPECT_EQ(h.packers[1]->cmdId, 0x81);
    EXPECT_EQ(h.packers[1]->sender, MODULE_ID(3, 6));
    EXPECT_EQ(h.packers[1]->receiver, MODULE_ID(10, 1));
    EXPECT_EQ(h.packers[1]->payload, std::vector<uint8_t>{0x01});

    // Only the ping was answered by the set; the module found its ack as it expects it.
    const QJsonArray acks = Acks();
    ASSERT_EQ(acks.size(), 1);
    EXPECT_EQ(acks[0].toObject().value("cmd_id").toInt(), 0x00);
    EXPECT_TRUE(acks[0].toObject().value("match").toBool()) << acks[0].toObject().value("got").toString().toStdString();
}

TEST_F(Pushes, EdgesOfTheDispatch)
{
    Heard h;
    Listen(h);
    struct Case
    {
        const char *name;
        int cmdId;
        QByteArray payload;
        QJsonArray to;
        QStringList expected;
    };
    const QJsonArray host{10, 1};
    const std::vector<Case> cases = {
        // The reboot notice is exactly three bytes: 16 bits little-endian, then a byte.
        {"reboot, 2 bytes", 0x47, "0102", host, {}},
        {"reboot, 3 bytes", 0x47, "010203", host, {"reboot 513 3"}},
        {"reboot, 4 bytes", 0x47, "01020304", host, {}},
        {"reboot, empty", 0x47, "", host, {}},
        {"consistency, kind 1", 0x0F, "01ff", host, {"consistency 1 1 3.6 10.1"}},
        {"consistency, kind 2", 0x0F, "02", host, {"consistency 2 1 3.6 10.1"}},
        {"consistency, kind 3", 0x0F, "03", host, {"consistency 0 1 3.6 10.1"}},
        {"consistency, kind 6", 0x0F, "06", host, {"consistency 6 1 3.6 10.1"}},
        {"consistency, empty", 0x0F, "", host, {"consistency 0 1 3.6 10.1"}},
        {"file data, empty", 0x1F, "", host, {"file "}},
        {"not a push of this set: 0x01", 0x01, "00", host, {}},
        {"not a push of this set: 0x88", 0x88, "00", host, {}},
        {"not a push of this set: 0xFF", 0xFF, "00", host, {}},
        // Pushes for the host: device type 10 or 2, whatever the index; none for a module.
        {"to the mobile app", 0x76, "01", QJsonArray{2, 5}, {"report 01 1"}},
        {"to another host index", 0x76, "02", QJsonArray{10, 7}, {"report 02 1"}},
        {"to a camera", 0x76, "03", QJsonArray{1, 0}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeardAfter(h, [&] { Push(c.cmdId, 1, c.payload, c.to); }), c.expected);
    }
    ASSERT_EQ(h.reboots.size(), 1u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(&h.reboots[0]), 3).toHex(), QByteArray("010203"));
    // No push but the ping is ever answered by the set: the module got nothing at all.
    EXPECT_EQ(sim.ReceivedCount(), 0);
    EXPECT_FALSE(h.offThread);
}

// The ping is answered before PushPing runs: a request that a PushPing listener sends reaches the
// module behind the ack. The ack leaves from the set's sender (not from the endpoint the module
// addressed), goes to the pusher, carries the push's payload and number, and leaves the set's
// receiver as it was.
TEST_F(Pushes, PingIsAnsweredBeforeItsSignalAndExactlyAsTheModuleExpects)
{
    std::vector<uint16_t> pings;
    QObject::connect(set.get(), &Set::PushPing, [&](uint16_t seq, MODULE_ID, MODULE_ID, std::vector<char>) {
        pings.push_back(seq);
        set->GetDeviceVersionNoAck();
    });
    Push(0x00, 0x1234, "a1a2a3", QJsonArray{10, 3}, QJsonArray{4, 2}, QJsonObject{{"ack_from", QJsonArray{10, 1}}});
    Push(0x00, 0x1235, "", QJsonArray{10, 1}, QJsonArray{3, 6});
    const QList<QJsonObject> rx = Requests(4);
    ASSERT_EQ(rx.size(), 4);
    EXPECT_EQ(pings, (std::vector<uint16_t>{0x1234, 0x1235}));

    ExpectFrame(rx[0], 1, QJsonArray{10, 1}, QJsonArray{4, 2}, 0x00, 0x00, "a1a2a3", true, 0);
    EXPECT_EQ(rx[0].value("seq").toInt(), 0x1234);
    ExpectFrame(rx[1], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x01, "", false, 0);
    ExpectFrame(rx[2], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x00, "", true, 0);
    EXPECT_EQ(rx[2].value("seq").toInt(), 0x1235);
    ExpectFrame(rx[3], 1, QJsonArray{10, 1}, QJsonArray{3, 6}, 0x00, 0x01, "", false, 0);

    const QJsonArray acks = Acks();
    ASSERT_EQ(acks.size(), 2);
    for (const QJsonValue &a : acks) {
        EXPECT_TRUE(a.toObject().value("match").toBool())
            << "got  " << a.toObject().value("got").toString().toStdString() << "\nwant "
            << a.toObject().value("want").toString().toStdString();
    }
}

// The module answers a file-info request and then pushes the file in chunks: they arrive as
// PushJkqFile in order.
TEST_F(Pushes, FileDataFollowsTheFileInfoRequestAsPushes)
{
    QByteArray content;
    for (int i = 0; i < 450; ++i)
        content.append(static_cast<char>(i * 13));
    Facts(QJsonArray{3, 6}, QJsonObject{{"files", QJsonObject{{"0001.log", QString::fromLatin1(content.toHex())}}},
                                        {"file_chunk", 200}});
    QByteArray received;
    int chunks = 0;
    QObject::connect(set.get(), &Set::PushJkqFile, [&](std::vector<char> data) {
        ++chunks;
        received.append(data.data(), static_cast<int>(data.size()));
    });
    std::vector<char> request = {'\x03', 0, 0, 0, 0, '\xff', '\xff', '\xff', '\xff', 9};
    for (char c : QByteArray("0001.log"))
        request.push_back(c);
    request.push_back(0);
    auto tally = std::make_shared<Tally>();
    set->GetFileInfoReq(request, Counting<uint8_t>(tally));
    ASSERT_TRUE(zavtest::WaitFor([&] { return tally->Total() > 0 && chunks == 3; }));
    EXPECT_EQ(tally->successes, 1) << tally->Describe();
    EXPECT_EQ(received, content);
}

// A listener on another thread, connected by signature text: every argument type is copied into
// the queued call by its registered name. None of this is registered by the test.
class WorkerListener : public QObject
{
    Q_OBJECT
public slots:
    void OnPing(uint16_t seq, MODULE_ID from, MODULE_ID, std::vector<char> payload)
    {
        Note(QStringLiteral("ping %1 %2 %3").arg(seq).arg(Id(from), QString(Hex(payload))));
    }
    void OnReboot(RebootNotification2 r) { Note(QStringLiteral("reboot %1 %2").arg(r.field0.Value()).arg(r.field2)); }
    void OnConsistency(uint8_t kind, uint32_t seq, MODULE_ID from, MODULE_ID to)
    {
        Note(QStringLiteral("consistency %1 %2 %3 %4").arg(kind).arg(seq).arg(Id(from), Id(to)));
    }
    void OnAuth(uint8_t type, uint8_t index, uint32_t seq) { Note(QStringLiteral("auth %1 %2 %3").arg(type).arg(index).arg(seq)); }
    void OnRegister(std::shared_ptr<ZAVCmdPacker> p) { Note(QStringLiteral("register %1").arg(p->seqNumber)); }
    void OnPayload(std::vector<char> p, MODULE_ID from, MODULE_ID to, uint32_t seq)
    {
        Note(QStringLiteral("payload %1 %2 %3 %4").arg(QString(Hex(p)), Id(from), Id(to)).arg(seq));
    }
    void OnShell(Callbacks<DEVICE_VERSION_INFO> callbacks, uint32_t first, uint32_t second)
    {
        // The callbacks came along whole: calling one runs the test's function here.
        if (callbacks.timeout)
            callbacks.timeout();
        Note(QStringLiteral("shell %1 %2").arg(first).arg(second));
    }

public:
    void Note(const QString &line)
    {
        std::lock_guard<std::mutex> lock(m);
        lines << line;
        if (QThread::currentThread() != thread())
            offThread = true;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onMain = true;
    }
    QStringList Lines()
    {
        std::lock_guard<std::mutex> lock(m);
        return lines;
    }
    std::mutex m;
    QStringList lines;
    bool offThread = false;
    bool onMain = false;
};

TEST_F(Pushes, EveryArgumentTypeCrossesToAListenerOnAnotherThread)
{
    QThread worker;
    WorkerListener listener;
    listener.moveToThread(&worker);
    worker.start();
    const struct
    {
        const char *signal;
        const char *slot;
    } links[] = {
        {SIGNAL(PushPing(uint16_t, MODULE_ID, MODULE_ID, std::vector<char>)), SLOT(OnPing(uint16_t, MODULE_ID, MODULE_ID, std::vector<char>))},
        {SIGNAL(PushUpgradeRebootStatus(RebootNotification2)), SLOT(OnReboot(RebootNotification2))},
        {SIGNAL(PushConsistenryUpgradeReq(uint8_t, uint32_t, MODULE_ID, MODULE_ID)),
         SLOT(OnConsistency(uint8_t, uint32_t, MODULE_ID, MODULE_ID))},
        {SIGNAL(PushAuth(uint8_t, uint8_t, uint32_t)), SLOT(OnAuth(uint8_t, uint8_t, uint32_t))},
        {SIGNAL(PushTransferRegister(std::shared_ptr<ZAVCmdPacker>)), SLOT(OnRegister(std::shared_ptr<ZAVCmdPacker>))},
        {SIGNAL(PushPayloadChanged(std::vector<char>, MODULE_ID, MODULE_ID, uint32_t)),
         SLOT(OnPayload(std::vector<char>, MODULE_ID, MODULE_ID, uint32_t))},
        {SIGNAL(DoShellGetVersion(Callbacks<DEVICE_VERSION_INFO>, uint32_t, uint32_t)),
         SLOT(OnShell(Callbacks<DEVICE_VERSION_INFO>, uint32_t, uint32_t))},
    };
    for (const auto &l : links)
        ASSERT_TRUE(QObject::connect(set.get(), l.signal, &listener, l.slot, Qt::QueuedConnection)) << l.signal;

    Push(0x00, 600, "0a0b");
    Push(0x47, 601, "ffff09");
    Push(0x0F, 602, "02", QJsonArray{10, 1}, QJsonArray{1, 0});
    Push(0x35, 603, "", QJsonArray{10, 1}, QJsonArray{11, 2});
    Push(0x82, 604, "");
    Push(0x87, 605, "01", QJsonArray{2, 0});
    // Nothing in the set emits this one; the declaration's numbers are 10 and 200.
    bool shellTimedOut = false;
    std::mutex shellLock;
    Callbacks<DEVICE_VERSION_INFO> shell;
    shell.timeout = [&] {
        std::lock_guard<std::mutex> lock(shellLock);
        shellTimedOut = true;
    };
    emit set->DoShellGetVersion(shell);

    EXPECT_TRUE(zavtest::WaitFor([&] { return listener.Lines().size() == 7; })) << listener.Lines().join('\n').toStdString();
    worker.quit();
    worker.wait();
    QStringList lines = listener.Lines();
    lines.sort();
    const QStringList expected = {
        "auth 11 2 603",
        "consistency 2 602 1.0 10.1",
        "payload 01 3.6 2.0 605",
        "ping 600 3.6 0a0b",
        "reboot 65535 9",
        "register 604",
        "shell 10 200",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(listener.offThread);
    EXPECT_FALSE(listener.onMain);
    std::lock_guard<std::mutex> lock(shellLock);
    EXPECT_TRUE(shellTimedOut);
}

} // namespace

#include "ZAVGeneralPushesTest.moc"
