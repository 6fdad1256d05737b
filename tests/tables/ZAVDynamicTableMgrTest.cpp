// The table manager, its tables and the name map against the simulated flight controller.
#include "TableFixture.h"

#include "ZAVDynamicCmdTable.h"
#include "ZAVDynamicFakePushTable.h"
#include "ZAVDynamicParamTable.h"
#include "ZAVDynamicPushTable.h"
#include "ZAVAes.h"
#include "ZAVDeviceWork.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QFile>
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>

#include <cmath>

namespace tabletest {
namespace {

// The first number of a line selects the kind: 0 renames a parameter, 1 describes a field of a
// pushed record, 2 renames a command. A record line gives the record, its front-end group, the
// field and the type. In the bit list a name without a width takes one bit, so ready, warm and
// mode take 1, 2 and 3 bits. Simulator command cmd2 has no line here and keeps its own name.
const QStringList kTemplate = {
    "# test template",
    "",
    "0 p0001_uint16_t height_limit",
    "0 a0000 alias_zero",
    "1 rec0 attitude count uint16_t",
    "1 rec0 attitude roll int16_t",
    "1 rec0 attitude pitch float",
    "1 rec1 flags bits uint16_t <ready,warm:2,mode:3>",
    "1 rec1 flags tail int16_t",
    "1 rec1 flags f float",
    "1 nowhere ghost x uint8_t",
    "2 cmd1 calibrate",
};

// Gives the name WriteFixtures puts into the map for parameter i: 3 is p0003_uint64_t, 11 is
// p0011_uint16_t. The two must change together, or the hashes no longer match anything in the map.
QString ParamName(int i)
{
    static const char *const types[] = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
                                        "int16_t", "int32_t", "int64_t", "float", "double"};
    return QStringLiteral("p%1_%2").arg(i, 4, 10, QChar('0')).arg(types[i % 10]);
}

// Leaves manualClock false, so these tests wait in real time for a simulator that answers.
class Tables : public TableTest
{
};

// Reads 300 parameters spread over three tables, 30 of each type, together with records and
// commands, then compares the tables with the device's own state and the published event with the
// fixtures.
TEST_F(Tables, ReadsAWholeTableOfEveryTypeInOneChain)
{
    Model({{"params", 300}, {"tables", 3}, {"push", 4}, {"commands", 3}});
    WriteFixtures(300, kTemplate, {ParamName(3)});
    MakeManager(true, 1);
    ASSERT_TRUE(ReadAll());

    const QJsonObject model = Model();
    // The device notes the argument of each unlock. One entry of 1 means that the whole read
    // unlocked it once, with the value given to MakeManager.
    EXPECT_EQ(model.value("unlocks").toArray(), (QJsonArray{1}));
    auto param = std::dynamic_pointer_cast<ZAVDynamicParamTable>(mgr->Table(0));
    ASSERT_TRUE(param);
    ASSERT_EQ(param->Items().size(), 300u);
    EXPECT_EQ(param->TableAttrs().size(), 3u);
    // Every value as the device holds it, whatever its type.
    const QJsonObject values = model.value("values").toObject();
    for (const auto &kv : param->Items()) {
        // The simulator keys its values as table:item, for example 0:8. Comparing raw bytes covers
        // all ten types without converting any of them.
        const QString key = QStringLiteral("%1:%2").arg(kv.first.table_index).arg(kv.first.item_id);
        const QByteArray held(static_cast<const char *>(kv.second.value->data()), kv.second.value->byte_size());
        ASSERT_EQ(held.toHex(), values.value(key).toString().toLatin1()) << kv.second.name.toStdString();
    }

    // One tables event with the published names; the restricted parameter is left out.
    const QList<QJsonObject> ready = Events("initial_ready");
    ASSERT_EQ(ready.size(), 1);
    const QJsonArray list = ready[0].value("LIST").toArray();
    // 300 parameters less the one restricted name. The restricted one is still among the items
    // above; it is only kept out of what is published.
    EXPECT_EQ(list.size(), 299);
    QJsonObject byName;
    for (const QJsonValue &v : list)
        byName.insert(v.toObject().value("NAME").toString(), v.toObject());
    EXPECT_FALSE(byName.contains(Hash(ParamName(3))));
    EXPECT_TRUE(byName.contains(Hash("height_limit")));    // renamed by its template line
    EXPECT_EQ(byName.value(Hash(ParamName(8))).toObject().value("TYPE").toString(), "float");
    EXPECT_EQ(byName.value(Hash(ParamName(8))).toObject().value("MIN").toDouble(), -1000.0);
    EXPECT_EQ(byName.value(Hash(ParamName(8))).toObject().value("VALUE").toString(), "1.5");
    EXPECT_EQ(byName.value(Hash(ParamName(5))).toObject().value("VALUE").toString(), "-5");
    // The template calls this parameter a0000, not p0000_uint8_t, so it stays listed under its own
    // name and carries the template's name as NAME2.
    EXPECT_EQ(byName.value(Hash(ParamName(0))).toObject().value("NAME2").toString(), Hash("alias_zero"));
    EXPECT_EQ(ready[0].value("PUSH").toObject().value(Hash("attitude")).toArray(),
              (QJsonArray{Hash("count"), Hash("roll"), Hash("pitch")}));
    // The field bits does not appear itself: its three parts take its place, in template order,
    // ahead of tail and f.
    EXPECT_EQ(ready[0].value("PUSH").toObject().value(Hash("flags")).toArray(),
              (QJsonArray{Hash("ready"), Hash("warm"), Hash("mode"), Hash("tail"), Hash("f")}));
    EXPECT_EQ(ready[0].value("COMMAND").toArray(), (QJsonArray{Hash("calibrate"), Hash("cmd2")}));

    // Progress only forwards, 100 once and last.
    const QList<QJsonObject> progress = Events("sync_progress");
    ASSERT_FALSE(progress.isEmpty());
    // Starting at -1 lets the first report be 0. The strict comparison also rejects a value
    // reported twice.
    int last = -1;
    for (const QJsonObject &p : progress) {
        EXPECT_GT(p.value("PROGRESS").toInt(), last);
        last = p.value("PROGRESS").toInt();
    }
    EXPECT_EQ(last, 100);
    // The view must hear 100 before the tables arrive, so the position in the event list is
    // compared as well.
    EXPECT_LT(events.indexOf(progress.last()), events.indexOf(ready[0]));
}

// Changes values through their hashed names and checks three places: the reply, the pushed update
// and the device's memory. Values the type cannot hold and a reset to the default follow on the
// same tables.
TEST_F(Tables, WritesReadsBackAndResetsByFrontEndName)
{
    Model({{"params", 20}, {"push", 0}, {"commands", 0}});
    WriteFixtures(20, kTemplate);
    MakeManager(false);
    ASSERT_TRUE(ReadAll());

    struct Case
    {
        QString name;      // table name
        QJsonValue value;  // what the front end writes
        double expect;     // the value the device holds afterwards
        QString deviceHex; // its bytes at the device
    };
    // The expected numbers are what the device's type keeps. 1234 is 0x04D2, stored as d2 04, and
    // 1.5 written to the int16_t parameter comes back as 1. A value may also arrive as text, as
    // 4000000000 does here.
    const Case cases[] = {
        {"height_limit", 1234, 1234, "d204"},                       // uint16 renamed by the template
        {ParamName(2), QString("4000000000"), 4000000000.0, "0028 6bee"},
        {ParamName(4), -100, -100, "9c"},
        {ParamName(5), 1.5, 1, "0100"},                             // a fraction is cut, as the type holds it
        {ParamName(8), 0.25, 0.25, "0000803e"},
        {ParamName(9), -2.5, -2.5, "00000000000004c0"},
        {ParamName(7), -9000000000.0, -9000000000.0, "00dc5ce7fdffffff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // Cleared for each case so that the count of one update below belongs to this write alone.
        events.clear();
        const QJsonObject reply = Ask(&ZAVDynamicTableMgr::Write, {{"index", Hash(c.name)}, {"value", c.value}});
        EXPECT_EQ(reply.value("ERROR").toString(), "success");
        EXPECT_EQ(reply.value("INDEX").toString(), Hash(c.name));
        EXPECT_DOUBLE_EQ(reply.value("VALUE").toDouble(), c.expect);
        const QList<QJsonObject> updates = Events("data_update");
        ASSERT_EQ(updates.size(), 1);
        EXPECT_DOUBLE_EQ(updates[0].value("VALUE").toDouble(), c.expect);

        const QJsonObject read = Ask(&ZAVDynamicTableMgr::Read, {{"index", Hash(c.name)}});
        EXPECT_EQ(read.value("ERROR").toString(), "success");
        EXPECT_DOUBLE_EQ(read.value("VALUE").toDouble(), c.expect);
    }
    // Asks the device itself, since the replies alone could come from values remembered on this
    // side. 4000000000 is 0xEE6B2800, stored as 00 28 6b ee.
    const QJsonObject values = Model().value("values").toObject();
    EXPECT_EQ(values.value("0:1").toString(), "d204");
    EXPECT_EQ(values.value("0:2").toString(), "00286bee");
    EXPECT_EQ(values.value("0:8").toString(), "0000803e");

    // Values the type cannot hold are refused before anything is sent.
    const int writes = Model().value("seen").toObject().value("e3").toInt();
    // One past each limit where there is one: 300 for uint8_t, -1 for uint16_t, 128 for int8_t,
    // and 1e39 for a float that ends near 3.4e38. Text that is no number and a null value are
    // refused in the same way.
    const struct { QString name; QJsonValue value; } refused[] = {
        {ParamName(0), 300}, {ParamName(11), -1}, {ParamName(4), 128}, {ParamName(0), QString("abc")},
        {ParamName(8), 1e39}, {ParamName(2), QJsonValue()},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name.toStdString());
        events.clear();
        const QJsonObject reply = Ask(&ZAVDynamicTableMgr::Write, {{"index", Hash(r.name)}, {"value", r.value}});
        EXPECT_EQ(reply.value("ERROR").toString(), "failure");
        EXPECT_EQ(reply.value("ERROR_TYPE_CODE").toInt(), 4);
        EXPECT_EQ(reply.value("ERROR_SUB_CODE").toInt(), 12);
        EXPECT_EQ(reply.value("ERROR_STEP_CODE").toInt(), 2);
        // A refusal still pushes the value held, so a view that already shows the rejected entry
        // can go back to the real one.
        EXPECT_EQ(Events("data_update").size(), 1);    // the unchanged value
    }
    EXPECT_EQ(Model().value("seen").toObject().value("e3").toInt(), writes);

    events.clear();
    const QJsonObject reset = Ask(&ZAVDynamicTableMgr::Reset, {{"index", Hash("height_limit")}});
    EXPECT_EQ(reset.value("ERROR").toString(), "success");
    // The parameter held 1234 from the first case; its default at the device is 1, stored as 01
    // 00.
    EXPECT_DOUBLE_EQ(reset.value("VALUE").toDouble(), 1);
    ASSERT_EQ(Events("data_update").size(), 1);
    EXPECT_EQ(Model().value("values").toObject().value("0:1").toString(), "0100");
}

// The device reports itself locked only after the tables were read, so the unlock has to happen
// inside a single operation and not at the start of a read.
TEST_F(Tables, LockedDeviceIsUnlockedOnceThenRead)
{
    Model({{"params", 10}, {"push", 0}, {"commands", 0}});
    WriteFixtures(10, kTemplate);
    MakeManager(false);
    ASSERT_TRUE(ReadAll());
    Model({{"fault", "locked"}});
    const QJsonObject read = Ask(&ZAVDynamicTableMgr::Read, {{"index", Hash(ParamName(6))}});
    EXPECT_EQ(read.value("ERROR").toString(), "success");
    // MakeManager asked for no unlock before the read, so the only entry is the one made for the
    // locked parameter read.
    EXPECT_EQ(Model().value("unlocks").toArray(), (QJsonArray{0}));
    // A write refused as locked is not sent again: the value after the unlock is read.
    Model({{"fault", "locked"}});
    const QJsonObject write = Ask(&ZAVDynamicTableMgr::Write, {{"index", Hash(ParamName(6))}, {"value", 7}});
    EXPECT_EQ(write.value("ERROR").toString(), "success");
    // Parameter 6 still holds -6, or fa ff ff ff at the device. Success here says that the read
    // after the unlock went through, not that 7 was stored; a caller has to look at VALUE.
    EXPECT_DOUBLE_EQ(write.value("VALUE").toDouble(), -6);
    EXPECT_EQ(Model().value("values").toObject().value("0:6").toString(), "faffffff");
}

// Books a record the device pushes by itself and follows it into events, then feeds the table
// records it has to ignore: from another module, too short and too long.
TEST_F(Tables, BookedRecordsArriveAsEventsFromTheReadModuleOnly)
{
    Model({{"params", 10}, {"push", 2}, {"commands", 0}});
    WriteFixtures(10, kTemplate);
    MakeManager(true);
    ASSERT_TRUE(ReadAll());

    const QJsonObject reply = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 20}});
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}}));
    // Each attitude record gives three updates, one for each field, so nine stand for three
    // records.
    ASSERT_TRUE(zavtest::WaitFor([&] { return Events("data_update").size() >= 9; }));
    QMap<QString, double> last;
    for (const QJsonObject &e : Events("data_update"))
        last[e.value("INDEX").toString()] = e.value("VALUE").toDouble();
    ASSERT_EQ(last.size(), 3);
    // The simulator derives its fields from a running count n: roll is -n and pitch n / 2. The map
    // keeps the last update of each field, so all three have to come from the same record for
    // these to agree.
    const double n = last.value(Hash("count"));
    EXPECT_GE(n, 3);
    EXPECT_EQ(last.value(Hash("roll")), -n);
    EXPECT_EQ(last.value(Hash("pitch")), n / 2);

    // Bits from the least significant up: 0xB5 -> ready 1, warm 2, mode 6 (bits 3-5).
    auto push = std::dynamic_pointer_cast<ZAVDynamicPushTable>(mgr->Table(1));
    events.clear();
    // Called directly, so the events are there when it returns. Four bytes come before the fields,
    // the second pair being the record number, here 1 for flags. Then follow the 16 bits of 0xB5,
    // tail as 2 and four bytes of float.
    QMetaObject::invokeMethod(push.get(), "OnPushBookData", Qt::DirectConnection,
                              Q_ARG(std::vector<char>, std::vector<char>({0, 0, 1, 0, char(0xB5), 0, 2, 0, 0, 0, 0, 0})));
    QMap<QString, double> bits;
    for (const QJsonObject &e : Events("data_update"))
        bits[e.value("INDEX").toString()] = e.value("VALUE").toDouble();
    EXPECT_EQ(bits.value(Hash("ready")), 1);
    EXPECT_EQ(bits.value(Hash("warm")), 2);
    EXPECT_EQ(bits.value(Hash("mode")), 6);
    EXPECT_EQ(bits.value(Hash("tail")), 2);

    // Records from another module and short records: nothing. The simulator keeps pushing; a
    // read answered after three more pushes shows they have all reached the host.
    for (const QJsonObject &fault : {QJsonObject{{"push_from", QJsonArray{3, 6}}},
                                     QJsonObject{{"push_from", QJsonValue()}, {"fault", "short_push"}}}) {
        // The second fault object sets push_from back to null, so the short records come from the
        // usual module again and are ignored for their length alone.
        const int pushed = Model(fault).value("pushes").toInt();
        // A record pushed before the fault took hold may still be on its way: a read answered
        // after the next push has seen it handled, and only then does the count start.
        ASSERT_TRUE(zavtest::WaitFor([&] { return Model().value("pushes").toInt() >= pushed + 1; }));
        EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Read, {{"index", Hash(ParamName(2))}}).value("ERROR").toString(), "success");
        const int counted = Model().value("pushes").toInt();
        // The wait and the read above have flushed the records sent before the fault, so whatever
        // is collected from here on comes from faulty ones.
        events.clear();
        ASSERT_TRUE(zavtest::WaitFor([&] { return Model().value("pushes").toInt() >= counted + 3; }));
        EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Read, {{"index", Hash(ParamName(2))}}).value("ERROR").toString(), "success");
        EXPECT_TRUE(Events("data_update").isEmpty());
    }
    // Longer than the fields and the announced size.
    events.clear();
    // Record 0 is attitude, whose fields take 2 + 2 + 4 = 8 bytes; after the four leading bytes
    // this buffer holds one byte too many. The whole record is dropped, not just the surplus.
    QMetaObject::invokeMethod(push.get(), "OnPushBookData", Qt::DirectConnection,
                              Q_ARG(std::vector<char>, std::vector<char>(4 + 8 + 1, 0)));
    EXPECT_TRUE(Events("data_update").isEmpty());
}

// Runs one command under its template name and one under its own, and checks at the device that
// the right two ran, in order.
TEST_F(Tables, CommandsRunByFrontEndName)
{
    Model({{"params", 5}, {"push", 0}, {"commands", 3}});
    WriteFixtures(5, kTemplate);
    MakeManager(false);
    ASSERT_TRUE(ReadAll());
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Command, {{"index", Hash("calibrate")}}), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Command, {{"index", Hash("cmd2")}}), (QJsonObject{{"ERROR", "success"}}));
    EXPECT_EQ(Model().value("ran").toArray(), (QJsonArray{0x101, 0x102}));
    // A name the tables do not have.
    const QJsonObject missing = Ask(&ZAVDynamicTableMgr::Command, {{"index", Hash("height_limit")}});
    EXPECT_EQ(missing.value("ERROR_SUB_CODE").toInt(), 9);
    EXPECT_EQ(missing.value("ERROR_STEP_CODE").toInt(), 2);
}

// Gives the device one fault at a time during a read. Whatever goes wrong, the read must end
// exactly once, which ReadAll checks, and leave a state event that names the step.
TEST_F(Tables, FaultyDevicesEndTheReadOnceWithTheirStep)
{
    struct Case
    {
        const char *name;
        QJsonObject fault;
        bool ready;
        int step;      // of the state event when not ready
        int type;
        int sub;
    };
    // Where the device itself reports an error the type is 1 and the sub code is the device's own:
    // fault code 5 arrives as sub code 5. An answer of the wrong length is found on this side and
    // gives type 4 with sub code 11. The steps seen here are 0 for the unlock, 2 for asking about
    // a table and 3 for its items.
    const Case cases[] = {
        {"out of order", {{"fault", "out_of_order"}, {"batch", 7}}, true, 0, 0, 0},
        {"short attribute", {{"fault", "short_attr"}, {"at", 5}}, false, 3, 4, 11},
        {"short value", {{"fault", "short_value"}, {"at", 6}}, false, 3, 4, 11},
        {"long value", {{"fault", "long_value"}, {"at", 2}}, false, 3, 4, 11},
        {"item error", {{"fault", "error"}, {"command", 0xE2}, {"code", 5}}, false, 3, 1, 5},
        {"push table error", {{"fault", "error"}, {"command", 0xE6}, {"code", 7}}, false, 3, 1, 7},
        {"command table refused", {{"fault", "error"}, {"command", 0xE9}, {"code", 3}}, false, 2, 1, 3},
        {"unlock refused", {{"fault", "error"}, {"command", 0xDF}, {"code", 4}}, false, 0, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Model({{"params", 40}, {"tables", 2}, {"push", 2}, {"commands", 2}});
        QJsonObject fault = c.fault;
        Model(fault);
        WriteFixtures(40, kTemplate);
        MakeManager(true, 1);
        events.clear();
        EXPECT_EQ(ReadAll(), c.ready);
        if (c.ready) {
            auto param = std::dynamic_pointer_cast<ZAVDynamicParamTable>(mgr->Table(0));
            // Answers that arrive out of order, in batches of 7, must still fill all 40 places.
            EXPECT_EQ(param->Items().size(), 40u);
            EXPECT_EQ(Events("initial_ready").size(), 1);
        } else {
            const QList<QJsonObject> state = Events("push_parameter_table_status");
            ASSERT_EQ(state.size(), 1);
            const QJsonObject v = state[0].value("VALUE").toObject();
            EXPECT_EQ(v.value("error_step_code").toInt(), c.step);
            EXPECT_EQ(v.value("error_type_code").toInt(), c.type);
            EXPECT_EQ(v.value("error_sub_code").toInt(), c.sub);
            EXPECT_EQ(v.value("status").toInt(), 2);
            // A view that opens later gets the same state.
            events.clear();
            mgr->PushTables();
            EXPECT_EQ(Events("push_parameter_table_status").size(), 1);
        }
        // The simulator lives through all cases, so the fault is lifted and the manager destroyed
        // before the next case sets up its own.
        Model({{"fault", ""}});
        mgr.reset();
    }
}

// The device disappears while its 200 parameters are being read. The read has to fail at the item
// step and report that only once, although several requests may be waiting when the link dies.
TEST_F(Tables, DeviceThatVanishesMidReadEndsTheReadOnce)
{
    Model({{"params", 200}, {"push", 0}, {"commands", 0}, {"fault", "vanish"}, {"at", 50}});
    WriteFixtures(200, kTemplate);
    MakeManager(false);
    EXPECT_FALSE(ReadAll());
    const QList<QJsonObject> state = Events("push_parameter_table_status");
    ASSERT_EQ(state.size(), 1);
    EXPECT_EQ(state[0].value("VALUE").toObject().value("error_step_code").toInt(), 3);
    // Every later answer of the dead link is ignored: no second end.
    QCoreApplication::processEvents();
    EXPECT_EQ(Events("push_parameter_table_status").size(), 1);
}

// Walks through requests that cannot be carried out, with a name, a table or a whole read missing,
// and checks that the caller still gets its single answer.
TEST_F(Tables, EveryFrontEndOperationIsAnsweredOnce)
{
    Model({{"params", 10}, {"push", 0}, {"commands", 0}});
    WriteFixtures(10, kTemplate, {ParamName(2)});
    MakeManager(false);
    // Before any read: the view gets an empty state.
    mgr->PushTables();
    ASSERT_EQ(events.size(), 1);
    EXPECT_TRUE(events[0].isEmpty());
    ASSERT_TRUE(ReadAll());

    // A restricted name gets exactly the same refusal as an unknown one. Whole objects are
    // compared, so an additional field in either reply would fail too.
    const QJsonObject refusedName{{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 10}, {"ERROR", "failure"},
                                  {"ERROR_STEP_CODE", 1}};
    const int requests = Model().value("seen").toObject().value("e2").toInt();
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Read, {{"index", "h_unknown"}}), refusedName);
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Read, {{"index", Hash(ParamName(2))}}), refusedName);
    // 0xE2 is the read request; its unchanged count shows that both names were refused before
    // anything went to the device.
    EXPECT_EQ(Model().value("seen").toObject().value("e2").toInt(), requests);

    // The push table is missing (as after a switch to another module): step 1.
    const QJsonObject noPush = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 10}});
    EXPECT_EQ(noPush.value("ERROR").toString(), "failure");
    EXPECT_EQ(noPush.value("ERROR_STEP_CODE").toInt(), 1);
    // An empty push table and nothing to poll: a failure, not silence.
    mgr->CreateTable(ZAVDynamicTableMgr::kPushTable);
    const QJsonObject nothing = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 10}});
    EXPECT_EQ(nothing.value("ERROR_STEP_CODE").toInt(), 2);
    EXPECT_EQ(nothing.value("ERROR_SUB_CODE").toInt(), 9);

    // Missing parameter and command tables.
    mgr->SwitchModule({{"module_type", 3}}, [](const QJsonObject &) {});
    // This manager has neither tables nor a link. The count is checked without turning the event
    // loop, so the answers must come from within the calls themselves.
    auto bare = std::make_unique<ZAVDynamicTableMgr>(tagDEVICE_ATTRIBUTE());
    int answered = 0;
    for (auto op : {&ZAVDynamicTableMgr::Read, &ZAVDynamicTableMgr::Reset, &ZAVDynamicTableMgr::Command}) {
        (bare.get()->*op)(QJsonObject{{"index", Hash("height_limit")}}, [&](const QJsonObject &r) {
            ++answered;
            EXPECT_EQ(r.value("ERROR_STEP_CODE").toInt(), 2);
        });
    }
    EXPECT_EQ(answered, 3);

    // A read refused while one is being started still ends its caller's completion.
    mgr.reset();
    // A non-zero unlock puts a request to the device ahead of the tables, so the first read is
    // still at its start when the second is asked for.
    MakeManager(false, 9);
    int first = 0;
    int second = 0;
    mgr->ReadTables([&] { ++first; });
    mgr->ReadTables([&] { ++second; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return first == 1 && second == 1; }, 30000));
    QCoreApplication::processEvents();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(mgr->IsReady());
}

// The device offers no records of its own here, so the booking is served by reading a parameter
// again and again. The test follows the polling from idle through a booking and back to idle.
TEST_F(Tables, PolledBookingsServeTheImuValuesWithoutAPushTable)
{
    Model({{"params", 10}, {"push", 0}, {"commands", 0}, {"imu", true}});
    WriteFixtures(10, kTemplate);
    MakeManager(true);
    ASSERT_TRUE(ReadAll());
    ZAVDynamicFakePushTable *polled = mgr->PolledPushTable();
    EXPECT_GT(polled->TotalItems(), 0u);
    // Nothing booked, nothing polled: an idle device costs no wake-ups.
    EXPECT_FALSE(polled->Polling());

    const QJsonObject reply = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("imu_acc_x_00")}, {"period", 50}});
    EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}}));
    ASSERT_EQ(polled->Booked().size(), 1u);
    EXPECT_TRUE(polled->Polling());
    // The front end books imu_acc_x_00 while the device knows the parameter as imu0_acc_x; the
    // polled table translates between the two, and the events carry the booked name.
    EXPECT_EQ(polled->Booked().begin()->second.param_name, "imu0_acc_x");
    // Two updates, because one could come from a single read; the second shows that the polling
    // repeats.
    ASSERT_TRUE(zavtest::WaitFor([&] { return Events("data_update").size() >= 2; }));
    for (const QJsonObject &e : Events("data_update")) {
        EXPECT_EQ(e.value("INDEX").toString(), Hash("imu_acc_x_00"));
        EXPECT_EQ(e.value("VALUE").toDouble(), 1.5);
        EXPECT_EQ(e.value("ERROR").toString(), "success");
    }
    // A second booking of the index keeps the first; period 0 unbooks, and both are answered.
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("imu_acc_x_00")}, {"period", 9}}),
              (QJsonObject{{"ERROR", "success"}}));
    // The later request for period 9 is answered with success but does not replace the 50 already
    // booked. To change a period, the index has to be unbooked first.
    EXPECT_EQ(polled->Booked().begin()->second.period, 50);
    EXPECT_EQ(Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("imu_acc_x_00")}, {"period", 0}}),
              (QJsonObject{{"ERROR", "success"}}));
    EXPECT_TRUE(polled->Booked().empty());
    EXPECT_FALSE(polled->Polling());
    // A booking name that polls no known parameter.
    const QJsonObject unknown = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("roll")}, {"period", 5}});
    EXPECT_EQ(unknown.value("ERROR_SUB_CODE").toInt(), 9);
}

// Sets the version and board the device reports and checks which template file the read picks,
// then removes a file that would be picked.
TEST_F(Tables, TemplateFollowsFirmwareVersionAndBoard)
{
    Model({{"params", 4}, {"push", 0}, {"commands", 0}});
    WriteFixtures(4, kTemplate);
    // Every variant holds one renaming line of its own, so the test sees which one was read.
    for (const char *variant : {"Template v3.2.7.0.cfg", "Template v3.2.14.0.cfg", "Template uk1000.cfg"}) {
        QFile f(dir.filePath(variant));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(AesContextEncryptWithTextKey("0 p0001_uint16_t height_limit\n",
                                             QString::fromUtf8(ZAVKeyStore::Key("table_template_key"))));
    }
    struct Case
    {
        const char *name;
        int app;
        const char *attribute;
        const char *file;
        const char *board;
    };
    const Case cases[] = {
        {"older", 0x03020600, "ZAV SIM 1", "Template.cfg", "sim"},
        {"3.2.13", 0x03020D00, "ZAV SIM 1", "Template v3.2.7.0.cfg", "sim"},
        {"3.2.14", 0x03020E00, "ZAV SIM 1", "Template v3.2.14.0.cfg", "sim"},
        {"newer", 0x04000000, "ZAV SIM 1", "Template v3.2.14.0.cfg", "sim"},
        {"board", 0x03020E00, "x UK1000|rev2 y", "Template uk1000.cfg", "uk1000"},
        {"cut board", 0x01000000, "a Cd|Ef b", "Template.cfg", "cd"},
        {"no board", 0x01000000, "", "Template.cfg", ""},
    };
    for (const Case &c : cases) {
        // The device has to report the new version before the read starts, because the read takes
        // the template name from it. A new manager for each case keeps nothing of the case before.
        SCOPED_TRACE(c.name);
        sim.Command(QJsonObject{{"cmd", "general"}, {"module", QJsonArray{3, 0}}, {"app", c.app},
                                {"attribute", c.attribute}});
        MakeManager(false);
        ASSERT_TRUE(ReadAll());
        EXPECT_EQ(mgr->TemplateFileName(), QString(c.file));
        EXPECT_EQ(mgr->BoardName(), QString(c.board));
        mgr.reset();
    }
    // A missing template ends the read at its step with 4/2.
    QFile::remove(dir.filePath("Template v3.2.14.0.cfg"));
    sim.Command(QJsonObject{{"cmd", "general"}, {"module", QJsonArray{3, 0}}, {"app", 0x03030000}, {"attribute", "a b c"}});
    MakeManager(false);
    events.clear();
    EXPECT_FALSE(ReadAll());
    const QJsonObject v = Events("push_parameter_table_status").value(0).value("VALUE").toObject();
    EXPECT_EQ(v.value("error_step_code").toInt(), 4);
    EXPECT_EQ(v.value("error_type_code").toInt(), 4);
    EXPECT_EQ(v.value("error_sub_code").toInt(), 2);
}

// Moves the manager to two other modules in turn and checks the reply, the set of tables and the
// address the requests went to.
TEST_F(Tables, SwitchModuleReadsTheOtherModulesTables)
{
    Model({{"params", 6}, {"push", 2}, {"commands", 1}});
    WriteFixtures(6, kTemplate);
    MakeManager(true, 1);
    ASSERT_TRUE(ReadAll());
    // tables is the number expected after the switch: 3 with a push table, 2 without one. Module
    // type 3 has it and type 5 does not; the type may come as text or as a number.
    struct Case { QJsonValue type; int tables; const char *error; };
    const Case cases[] = {{QString("3"), 3, "SUCCESS"}, {5, 2, "SUCCESS"}};
    for (const Case &c : cases) {
        const QJsonObject reply = Ask(&ZAVDynamicTableMgr::SwitchModule,
                                      {{"module_type", c.type}, {"module_index", 0}, {"SEQ", 17}});
        // SEQ comes back as it was sent, so the front end can match the reply to its request. This
        // reply spells SUCCESS in capitals, unlike those of the other operations.
        EXPECT_EQ(reply, (QJsonObject{{"SEQ", 17}, {"ERROR", c.error}}));
        EXPECT_EQ(bool(mgr->Table(ZAVDynamicTableMgr::kPushTable)), c.tables == 3);
    }
    // The last read went to module (5, 0); no unlock after a switch.
    QJsonArray receiver;
    // Keeps the receiver of the last 0xE0 frame, which asks about a table. Earlier frames went to
    // the previous modules, so only the last one tells where the final read went.
    for (const QJsonObject &f : sim.Received())
        if (f.value("cmd_id").toInt() == 0xE0)
            receiver = f.value("receiver").toArray();
    EXPECT_EQ(receiver, (QJsonArray{5, 0}));
    const QJsonArray unlocks = Model().value("unlocks").toArray();
    // The single entry comes from the first ReadAll; neither switch has added another.
    EXPECT_EQ(unlocks, (QJsonArray{1}));
    const QJsonObject book = Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 5}});
    EXPECT_EQ(book.value("ERROR_STEP_CODE").toInt(), 1);
}

// Issues four operations and replaces their tables at once. Each request has to keep what it needs
// to finish, or its caller would wait forever.
TEST_F(Tables, OperationsInFlightAreAnsweredAfterTheirTableIsReplaced)
{
    Model({{"params", 10}, {"push", 2}, {"commands", 2}});
    WriteFixtures(10, kTemplate);
    MakeManager(true);
    ASSERT_TRUE(ReadAll());
    auto replies = std::make_shared<QList<QJsonObject>>();
    const auto collect = [replies](const QJsonObject &r) { replies->append(r); };
    // No event loop runs between these calls and the switch, so no answer can have been handled
    // before the tables are dropped.
    mgr->Read({{"index", Hash(ParamName(4))}}, collect);
    mgr->Write({{"index", Hash(ParamName(4))}, {"value", 9}}, collect);
    mgr->Book({{"index", Hash("attitude")}, {"period", 0}}, collect);
    mgr->Command({{"index", Hash("calibrate")}}, collect);
    // The switch drops every table before the device has answered any of them.
    auto switched = std::make_shared<int>(0);
    mgr->SwitchModule({{"module_type", 3}}, [switched](const QJsonObject &) { ++*switched; });
    ASSERT_TRUE(zavtest::WaitFor([&] { return replies->size() == 4 && *switched == 1; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(replies->size(), 4);
    // Success, not merely some answer: the replies of the device still reach the operations that
    // belong to the replaced tables.
    for (const QJsonObject &r : *replies)
        EXPECT_EQ(r.value("ERROR").toString(), "success");
}

// Others may hold a table through its shared pointer for longer than the manager lives. Such a
// table has to stay silent: no frames, no callbacks and no decoding.
TEST_F(Tables, TablesHeldAfterTheirManagerIsGoneDoNothing)
{
    Model({{"params", 10}, {"push", 2}, {"commands", 2}});
    WriteFixtures(10, kTemplate);
    MakeManager(true);
    ASSERT_TRUE(ReadAll());
    // The booking stays active on purpose, so that the device goes on pushing records after the
    // manager is gone.
    ASSERT_EQ(Ask(&ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 20}}).value("ERROR").toString(),
              "success");
    auto param = std::dynamic_pointer_cast<ZAVDynamicParamTable>(mgr->Table(ZAVDynamicTableMgr::kParamTable));
    auto push = std::dynamic_pointer_cast<ZAVDynamicPushTable>(mgr->Table(ZAVDynamicTableMgr::kPushTable));
    auto cmd = std::dynamic_pointer_cast<ZAVDynamicCmdTable>(mgr->Table(ZAVDynamicTableMgr::kCmdTable));
    ASSERT_TRUE(param && push && cmd);
    // Lets the manager's own traffic finish before the frames are counted; a late request would
    // otherwise look like one sent by an orphaned table.
    SettleLink();
    mgr.reset();
    const int before = DeviceFrames().size();

    // Asked to act, the tables send nothing and answer nothing.
    int answers = 0;
    const auto count = [&answers](bool, const QJsonObject &) { ++answers; };
    param->Read(ParamName(3), count);
    param->Write(ParamName(3), "3", count);
    param->Reset(ParamName(3), count);
    push->Book("attitude", 5, count);
    cmd->RunCommand("calibrate", count);
    // Reading attributes and items belongs to the base class, so the three tables go through one
    // loop after their own operations.
    for (const std::shared_ptr<ZAVDynamicTable> &table : {std::shared_ptr<ZAVDynamicTable>(param),
                                                          std::shared_ptr<ZAVDynamicTable>(push),
                                                          std::shared_ptr<ZAVDynamicTable>(cmd)}) {
        table->ReadTableAttr(0, count);
        table->ReadItem([&answers](bool, int, const QJsonObject &) { ++answers; });
    }
    // A pushed record handed over, and those the device goes on pushing, are not decoded: the
    // events would go out through the manager that is gone.
    QMetaObject::invokeMethod(push.get(), "OnPushBookData", Qt::DirectConnection,
                              Q_ARG(std::vector<char>, std::vector<char>({0, 0, 0, 0, 5, 0, 2, 0, 0, 0, 0, 0})));
    // Three further pushes make sure that live records have arrived as well, not only the one
    // handed over by hand. Model asks the simulator directly and adds no device frame.
    const int pushed = Model().value("pushes").toInt();
    ASSERT_TRUE(zavtest::WaitFor([&] { return Model().value("pushes").toInt() >= pushed + 3; }));
    SettleLink();

    EXPECT_EQ(answers, 0);
    const QList<QJsonObject> after = DeviceFrames().mid(before);
    EXPECT_TRUE(after.isEmpty()) << after.size() << " frames, the first of command "
                                 << after.value(0).value("cmd_id").toInt();
}

// Made with the device's shared record, the manager reads the tables as work admitted for the
// device: a device that goes away mid-read ends the read at once, its caller hears once (as of a
// read given up: no tables and no state pushed), and the answers still on their way move nothing.
// The next read is admitted afresh and reads the tables.
TEST_F(Tables, ADeviceThatGoesAwayEndsTheReadItAdmitted)
{
    Model({{"params", 200}, {"push", 0}, {"commands", 0}});
    WriteFixtures(200, kTemplate);
    // The record is shared with the manager, and the test looks at the same one to see which work
    // it has admitted.
    auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
    record->sender = MODULE_ID(10, 1);
    record->cmd_io = io;
    mgr = std::make_unique<ZAVDynamicTableMgr>(record);
    mgr->CreateTable(ZAVDynamicTableMgr::kParamTable);
    mgr->CreateTable(ZAVDynamicTableMgr::kCmdTable);
    QObject::connect(mgr.get(), &ZAVDynamicTableMgr::PushData, [this](const QJsonObject &e) { events << e; });
    int ended = 0;
    mgr->ReadTables([&ended] { ++ended; });
    // The first progress event shows that the read is under way, so the device goes away in the
    // middle of it and not before its start.
    ASSERT_TRUE(zavtest::WaitFor([this] { return !Events("sync_progress").isEmpty(); }, 30000));
    EXPECT_TRUE(ZAVDeviceWork(record.get()).Holds(ZAVDeviceWork::Kind::TableRead));
    ZAVDeviceWork(record.get()).DeviceGone();
    // Checked without turning the event loop: the completion runs inside DeviceGone, and the
    // admission is released by then too.
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(ZAVDeviceWork(record.get()).Holds(ZAVDeviceWork::Kind::TableRead));
    events.clear();
    // The simulator is still there and answers what was already asked. Those answers must not call
    // the completion again or push anything.
    SettleLink();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(events.isEmpty()) << events.size() << " events, the first " << events.value(0).value("EVENT").toString().toStdString();
    EXPECT_FALSE(mgr->IsReady());
    // The same manager is used again, so what the broken-off read left behind must not stand in
    // the way of a new one.
    EXPECT_TRUE(ReadAll());
    EXPECT_FALSE(ZAVDeviceWork(record.get()).Holds(ZAVDeviceWork::Kind::TableRead)) << "the read's ticket outlived it";
}

class SilentTables : public TableTest
{
protected:
    // Set in the constructor because SetUp, which looks at the flag, runs after the test object
    // has been built.
    SilentTables() { manualClock = true; }
};

// Lets one command at a time go unanswered until its retries have run out. Under the manual clock
// these waits pass in simulated time, through Pump. The first ReadAll still meets a device that
// answers.
TEST_F(SilentTables, SilentDeviceAnswersEveryOperationAfterItsRetries)
{
    Model({{"params", 10}, {"push", 2}, {"commands", 2}});
    WriteFixtures(10, kTemplate);
    MakeManager(true);
    ASSERT_TRUE(ReadAll());
    struct Case { const char *name; int cmd; void (ZAVDynamicTableMgr::*op)(const QJsonObject &, ZAVDynamicTableMgr::Reply); QJsonObject request; };
    const Case cases[] = {
        {"read", 0xE2, &ZAVDynamicTableMgr::Read, {{"index", Hash(ParamName(3))}}},
        {"write", 0xE3, &ZAVDynamicTableMgr::Write, {{"index", Hash(ParamName(3))}, {"value", 3}}},
        {"reset", 0xE4, &ZAVDynamicTableMgr::Reset, {{"index", Hash(ParamName(3))}}},
        {"book", 0xE7, &ZAVDynamicTableMgr::Book, {{"index", Hash("attitude")}, {"period", 5}}},
        {"command", 0xE9, &ZAVDynamicTableMgr::Command, {{"index", Hash("calibrate")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the command named is silenced. A fault set here replaces the one before, so each
        // case has a single silent command.
        Model({{"fault", "silent"}, {"command", c.cmd}});
        const QJsonObject reply = Ask(c.op, c.request);
        EXPECT_EQ(reply.value("ERROR").toString(), "failure");
        EXPECT_EQ(reply.value("ERROR_TYPE_CODE").toInt(), 1);
        // Type 1 is also the type of errors the device reports; sub code 0 marks that no answer
        // came, so there was no code to pass on.
        EXPECT_EQ(reply.value("ERROR_SUB_CODE").toInt(), 0);
        EXPECT_EQ(reply.value("ERROR_STEP_CODE").toInt(), 2);
    }
    // A silent controller during a read: the chain ends at its step, once.
    for (const auto &step : {std::make_pair(0xE0, 2), std::make_pair(0xE1, 3)}) {
        Model({{"fault", "silent"}, {"command", step.first}});
        events.clear();
        EXPECT_FALSE(ReadAll());
        const QList<QJsonObject> state = Events("push_parameter_table_status");
        ASSERT_EQ(state.size(), 1);
        EXPECT_EQ(state[0].value("VALUE").toObject().value("error_step_code").toInt(), step.second);
        EXPECT_EQ(state[0].value("VALUE").toObject().value("error_sub_code").toInt(), 0);
    }
}

} // namespace
} // namespace tabletest
