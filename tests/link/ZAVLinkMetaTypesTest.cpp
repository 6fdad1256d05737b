// The link's value types cross threads through queued signals: without their registration such
// a signal would be dropped with only a warning.
#include "MODULE_ID.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"
#include "ZAVTestUtil.h"
#include "ZAVV3CmdPacker.h"

#include <gtest/gtest.h>

#include <QObject>
#include <memory>
#include <thread>

// The connections below are queued, so Qt must copy each argument into an event, which it can do
// only for types its meta-type system knows.
class LinkSignals : public QObject
{
    Q_OBJECT
signals:
    void PushCommand(ZAVCommand command);
    void PushModule(MODULE_ID module);
    void PushPacker(std::shared_ptr<ZAVCmdPacker> packer);
};

// A connection by signature text needs a slot declared to moc, which a lambda cannot offer.
class LinkSlots : public QObject
{
    Q_OBJECT
public slots:
    void OnPacker(std::shared_ptr<ZAVCmdPacker> packer) { last = packer; }

public:
    std::shared_ptr<ZAVCmdPacker> last;
};

TEST(LinkMetaTypes, ValuesCrossThreadsThroughQueuedSignals)
{
    for (const char *name : {"ZAVCommand", "MODULE_ID", "std::shared_ptr<ZAVCmdPacker>"})
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;

    LinkSignals source;
    ZAVCommand gotCommand;
    MODULE_ID gotModule;
    std::shared_ptr<ZAVCmdPacker> gotPacker;
    // A plain int is enough: with `receiver` as context, the lambdas run in the test's own thread,
    // not in the sender's.
    int arrived = 0;
    QObject receiver;
    QObject::connect(&source, &LinkSignals::PushCommand, &receiver, [&](ZAVCommand c) { gotCommand = c; ++arrived; },
                     Qt::QueuedConnection);
    QObject::connect(&source, &LinkSignals::PushModule, &receiver, [&](MODULE_ID m) { gotModule = m; ++arrived; },
                     Qt::QueuedConnection);
    QObject::connect(&source, &LinkSignals::PushPacker, &receiver,
                     [&](std::shared_ptr<ZAVCmdPacker> p) { gotPacker = p; ++arrived; }, Qt::QueuedConnection);

    // Connections by signature text find their types by name.
    LinkSlots named;
    // Text connections are matched at run time, so a wrong signature shows up only as a failed
    // connect.
    ASSERT_TRUE(QObject::connect(&source, SIGNAL(PushPacker(std::shared_ptr<ZAVCmdPacker>)), &named,
                                 SLOT(OnPacker(std::shared_ptr<ZAVCmdPacker>)), Qt::QueuedConnection));

    // The emitted values are locals of this thread and are gone before delivery, so the slots can
    // only see copies.
    std::thread sender([&] {
        ZAVV3CmdPacker p;
        p.sender = MODULE_ID(3, 6);
        ZAVCommand c;
        p.Pack(c, 321);
        emit source.PushCommand(c);
        MODULE_ID m(10, 1);
        m.name = "host";
        m.extension = 2;
        emit source.PushModule(m);
        emit source.PushPacker(MakeCmdPacker(c));
    });
    sender.join();

    // `arrived` counts the three lambdas only, so the slot connected by text needs its own
    // condition.
    ASSERT_TRUE(zavtest::WaitFor([&] { return arrived == 3 && named.last; }));
    EXPECT_EQ(gotCommand.seqNumber, 321);
    EXPECT_EQ(gotCommand.protocolType, 4);
    // Type 10 is the high byte 0x0a and 1 the low byte.
    EXPECT_EQ(gotModule.idText, "0x0a01");
    EXPECT_EQ(gotModule.extension, 2);
    ASSERT_TRUE(gotPacker);
    EXPECT_EQ(gotPacker->sender.type, 3u);
    // Copying the shared_ptr leaves both receivers holding one packer.
    EXPECT_EQ(named.last, gotPacker);
}

#include "ZAVLinkMetaTypesTest.moc"
