// The data clean against the simulated device: the clean record from the front end's file, host
// by host in endpoint order, the results that let a run go on, exactly one answer per request,
// the device list and its sub-devices, and the end of a run when the device or manager goes.
#include "PayloadSim.h"
#include "ZAVDataCleaner.h"
#include "ZAVDataCleanerMgr.h"
#include "ZAVDeviceWork.h"
#include "IProductConfig.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace paytest;

namespace {

struct Answers
{
    QList<QJsonObject> replies;
    ZAVDataCleanerMgr::Reply Callback()
    {
        return [this](QJsonObject r) { replies << r; };
    }
};

QJsonObject Failure(int type, int sub, int step, const QString &firm)
{
    return QJsonObject{{"ERROR", "failure"},
                       {"VALUE", QJsonObject{{"error_type_code", type},
                                             {"error_sub_code", sub},
                                             {"error_step_code", step},
                                             {"firm_error_code", firm}}}};
}
const QJsonObject kSuccess{{"ERROR", "success"}};

class DataCleanTest : public PayloadSimTest
{
protected:
    void SetUp() override
    {
        PayloadSimTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        attribute->device_name = "air-x";
    }
    QString File(const QByteArray &text, const QString &name = "record.txt")
    {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    }
    std::unique_ptr<ZAVDataCleanerMgr> Make(const QList<MODULE_ID> &hosts)
    {
        auto mgr = std::make_unique<ZAVDataCleanerMgr>(attribute.get());
        mgr->SetSenderModule(MODULE_ID(10, 3));
        for (const MODULE_ID &h : hosts)
            mgr->AddHostModule(h);
        return mgr;
    }
    void AnswerClean(const QJsonArray &host, const QByteArray &reply)
    {
        if (reply.isNull())
            Silence({{"cmd_set", 0}, {"cmd_id", 0xE3}, {"receiver", host}});
        else
            Answer({{"cmd_set", 0}, {"cmd_id", 0xE3}, {"receiver", host}}, reply);
    }
    QStringList CleanedHosts() const
    {
        QStringList out;
        for (const QJsonObject &f : Requests(0, 0xE3)) {
            const QJsonArray r = f.value("receiver").toArray();
            const QString h = QString("%1,%2").arg(r[0].toInt()).arg(r[1].toInt());
            if (out.isEmpty() || out.last() != h)
                out << h;
        }
        return out;
    }
    QTemporaryDir dir;
};

// Host by host in endpoint order; 0xF0 and 0xF7 go on, the first failure ends the run.
TEST_F(DataCleanTest, RunsHostByHostAndAnswersOnce)
{
    struct Case
    {
        const char *name;
        QByteArray first;  // reply of (7, 6); null: silence
        QByteArray second; // reply of (8, 4)
        QJsonObject answer;
        QStringList cleaned;
    };
    const QStringList both{"7,6", "8,4"};
    const QStringList firstOnly{"7,6"};
    const Case cases[] = {
        {"not applied, then cleaned", "00f7", "00f0", kSuccess, both},
        {"cleaned, then not applied", "00f0", "00f7", kSuccess, both},
        {"both not applied", "00f7", "00f7", Failure(1, -1, 2, "0x0000f7"), both},
        {"result 05 naming module (8, 4)", "00050804", "00f0", Failure(1, -1, 2, "0x080405"), firstOnly},
        {"result 05 without a module", "0005", "00f0", Failure(1, -1, 2, "0x070605"), firstOnly},
        {"return code 0x22", "22", "00f0", Failure(1, 0x22, 2, "0x070600"), firstOnly},
        {"return code without result", "00", "00f0", Failure(1, -2, 2, "0x070600"), firstOnly},
        {"silence", QByteArray(), "00f0", Failure(1, 0, 2, "0x070600"), firstOnly},
    };
    const QString file = File(QByteArray(226, 'a'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        AnswerClean({7, 6}, c.first);
        AnswerClean({8, 4}, c.second);
        auto mgr = Make({MODULE_ID(8, 4), MODULE_ID(7, 6), MODULE_ID(8, 4)});
        QSignalSpy pushes(mgr.get(), &ZAVDataCleanerMgr::PushData);
        Answers answers;
        mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", file}}, answers.Callback());
        EXPECT_TRUE(mgr->IsBusy());
        ASSERT_TRUE(WaitUntil([&] { return !answers.replies.isEmpty(); }));
        RunOut();
        ASSERT_EQ(answers.replies.size(), 1);
        EXPECT_EQ(answers.replies.front(), c.answer);
        EXPECT_EQ(pushes.count(), 1);
        EXPECT_FALSE(mgr->IsBusy());
        EXPECT_EQ(CleanedHosts(), c.cleaned);
        for (const QJsonObject &f : Requests(0, 0xE3)) {
            EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 3}));
            EXPECT_EQ(f.value("payload").toString(), QString(QByteArray(226, 'a')));
        }
        if (c.first.isNull()) {
            EXPECT_EQ(Requests(0, 0xE3).size(), ZAVDataCleaner::kTries + 1);
        }
    }
}

TEST_F(DataCleanTest, RecordFromTheFile)
{
    struct Case
    {
        const char *name;
        QByteArray text;
        QByteArray sent; // hex
    };
    const Case cases[] = {
        {"two digits", "AB", "ab" + QByteArray(224, '0')},
        {"two digits and a line break", "AB\n", "0ab0" + QByteArray(222, '0')},
        {"longer than the record", QByteArray(240, '1'), QByteArray(226, '1')},
        // Non-hexadecimal characters decode to fewer bytes: zeros fill the record.
        {"mostly not hexadecimal", "12" + QByteArray(230, 'z'), "12" + QByteArray(224, '0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        AnswerClean({8, 1}, "00f0");
        auto mgr = Make({MODULE_ID(8, 1)});
        Answers answers;
        // No device_id: device 0.
        mgr->CleanData(QJsonObject{{"file_path", File(c.text)}}, answers.Callback());
        ASSERT_TRUE(WaitUntil([&] { return !answers.replies.isEmpty(); }));
        EXPECT_EQ(answers.replies.front(), kSuccess);
        ASSERT_EQ(Requests(0, 0xE3).size(), 1);
        EXPECT_EQ(Requests(0, 0xE3).front().value("payload").toString(), QString(c.sent));
    }
}

TEST_F(DataCleanTest, RequestsRefusedAtOnce)
{
    Silence({{"cmd_set", 0}, {"cmd_id", 0xE3}});
    auto mgr = Make({MODULE_ID(8, 1)});
    QSignalSpy pushes(mgr.get(), &ZAVDataCleanerMgr::PushData);
    const QString file = File("00");
    Answers refused;
    // Missing file, and a device_id without a cleaner: refused, and nothing stays busy.
    mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", dir.filePath("none.txt")}}, refused.Callback());
    mgr->CleanData(QJsonObject{{"device_id", 5}, {"file_path", file}}, refused.Callback());
    ASSERT_EQ(refused.replies.size(), 2);
    EXPECT_EQ(refused.replies[0], Failure(4, 2, 1, ""));
    EXPECT_EQ(refused.replies[1], Failure(4, 3, 1, ""));
    EXPECT_EQ(pushes.count(), 2);
    EXPECT_FALSE(mgr->IsBusy());

    // A second request while one runs: refused at once; the first ends with its own answer.
    Answers first;
    Answers second;
    mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", file}}, first.Callback());
    mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", file}}, second.Callback());
    ASSERT_EQ(second.replies.size(), 1);
    EXPECT_EQ(second.replies.front(), Failure(4, 21, 0, ""));
    EXPECT_EQ(pushes.count(), 3);
    EXPECT_TRUE(first.replies.isEmpty());
    RunOut();
    ASSERT_EQ(first.replies.size(), 1);
    EXPECT_EQ(first.replies.front(), Failure(1, 0, 2, "0x080100"));
    EXPECT_EQ(second.replies.size(), 1);
    EXPECT_FALSE(mgr->IsBusy());
    EXPECT_EQ(pushes.count(), 4);
}

// A parameters file must be a regular file: a folder, a device and a FIFO (here with a writer
// ready, so that reading it would not even block) are refused as a file that cannot be opened,
// and nothing reaches the device.
TEST_F(DataCleanTest, NamesThatAreNoRegularFileAreRefused)
{
    auto mgr = Make({MODULE_ID(8, 1)});
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Writes a whole record into the FIFO once a reader opens it.
    std::thread writer([fifo] {
        QFile out(fifo);
        if (out.open(QIODevice::WriteOnly))
            out.write(QByteArray(226, 'b'));
    });
    for (const QString &path : {dir.path(), QString("/dev/null"), fifo}) {
        SCOPED_TRACE(path.toStdString());
        Answers refused;
        mgr->CleanData(QJsonObject{{"device_id", 0}, {"file_path", path}}, refused.Callback());
        ASSERT_EQ(refused.replies.size(), 1);
        EXPECT_EQ(refused.replies[0], Failure(4, 2, 1, ""));
        EXPECT_FALSE(mgr->IsBusy());
    }
    RunOut();
    EXPECT_TRUE(Requests(0, 0xE3).isEmpty());
    // The writer still waits for a reader: one that reads nothing lets it go.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0)
        ::close(reader);
}

TEST_F(DataCleanTest, DeviceListFollowsTheSubDevices)
{
    auto mgr = Make({MODULE_ID(8, 1)});
    mgr->SetDisplayNames({{"air-x", "Air X"}});
    mgr->SetSubTypeNames({"ku-cam"});
    QList<QJsonObject> events;
    QObject::connect(mgr.get(), &ZAVDataCleanerMgr::PushData, [&](QJsonObject e) { events << e; });
    Answers booked;
    mgr->OnBookDeviceList(QJsonObject{{"status", 0}}, booked.Callback());
    EXPECT_TRUE(events.isEmpty());
    mgr->OnBookDeviceList(QJsonObject{{"status", 1}}, booked.Callback());
    EXPECT_EQ(booked.replies, (QList<QJsonObject>{kSuccess, kSuccess}));
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.front(),
              (QJsonObject{{"EVENT", "push_device_list"},
                           {"VALUE", QJsonObject{{"device_list", QJsonArray{QJsonObject{{"device_id", 0},
                                                                                       {"device_name", "Air X"}}}}}}}));

    // Position 0 with one "SEC" entry and one other; position 2 of the named family.
    SubDeviceInfo cam;
    cam.name = "cam";
    cam.comm_infos["SEC_CAM"] = SubDeviceInfo::CommInfo{MODULE_ID(9, 2), MODULE_ID(10, 5), 0, "1.2.3.4"};
    cam.comm_infos["UP_CAM"] = SubDeviceInfo::CommInfo{MODULE_ID(9, 3), MODULE_ID(10, 6), 0, "1.2.3.5"};
    SubDeviceInfo ku;
    ku.name = "ku-cam";
    ku.sub_product_type = 4;
    ku.comm_infos["SECA"] = SubDeviceInfo::CommInfo{MODULE_ID(9, 6), MODULE_ID(10, 5), 0, ""};
    ku.comm_infos["SECB"] = SubDeviceInfo::CommInfo{MODULE_ID(9, 7), MODULE_ID(10, 6), 0, ""};
    SubDeviceInfo none;
    none.name = "nosec";
    none.comm_infos["UP"] = SubDeviceInfo::CommInfo{MODULE_ID(9, 1), MODULE_ID(10, 5), 0, ""};
    attribute->sub_devices[0] = cam;
    attribute->sub_devices[2] = ku;
    attribute->sub_devices[4] = none;
    // A position that would land on the device's own id after the sign is lost.
    attribute->sub_devices[0xFFFFFFFFu] = cam;
    mgr->OnSubDeviceChanged();
    ASSERT_EQ(events.size(), 2);
    const QJsonArray list = events.last().value("VALUE").toObject().value("device_list").toArray();
    const QJsonArray expected{
        QJsonObject{{"device_id", 0}, {"device_name", "Air X"}},
        QJsonObject{{"device_id", 1}, {"device_name", "cam"}, {"position", 0}},
        QJsonObject{{"device_id", 3}, {"device_name", "ku-cam"}, {"position", 2}, {"sub_product_type", 4}},
        QJsonObject{{"device_id", 5}, {"device_name", "nosec"}, {"position", 4}},
    };
    EXPECT_EQ(list, expected);

    ASSERT_NE(mgr->Cleaner(1), nullptr);
    EXPECT_EQ(mgr->Cleaner(1)->Sender(), MODULE_ID(10, 5));
    EXPECT_EQ(mgr->Cleaner(1)->HostModules(), (std::set<MODULE_ID>{MODULE_ID(9, 2)}));
    ASSERT_NE(mgr->Cleaner(3), nullptr);
    EXPECT_EQ(mgr->Cleaner(3)->Sender(), MODULE_ID(10, 5)) << "the first SEC entry's sender";
    EXPECT_EQ(mgr->Cleaner(3)->HostModules(), (std::set<MODULE_ID>{MODULE_ID(9, 6), MODULE_ID(9, 7)}));
    EXPECT_EQ(mgr->Cleaner(5), nullptr) << "no SEC entry";
    EXPECT_EQ(mgr->Cleaner(0)->HostModules(), (std::set<MODULE_ID>{MODULE_ID(8, 1)}));

    // Later changes replace the hosts and keep the sender; a listed payload without a cleaner
    // is refused without staying busy.
    attribute->sub_devices.erase(0xFFFFFFFFu);
    attribute->sub_devices[2].comm_infos.erase("SECA");
    attribute->sub_devices[2].comm_infos["SECB"].sender = MODULE_ID(10, 7);
    mgr->OnSubDeviceChanged();
    EXPECT_EQ(mgr->Cleaner(3)->HostModules(), (std::set<MODULE_ID>{MODULE_ID(9, 7)}));
    EXPECT_EQ(mgr->Cleaner(3)->Sender(), MODULE_ID(10, 5));
    Answers refused;
    mgr->CleanData(QJsonObject{{"device_id", 5}, {"file_path", File("00")}}, refused.Callback());
    EXPECT_EQ(refused.replies, QList<QJsonObject>{Failure(4, 3, 1, "")});
    EXPECT_FALSE(mgr->IsBusy());

    // A payload clean goes from its entry's sender to its hosts; a change during it is not
    // pushed until the run ends.
    AnswerClean({9, 7}, "00f0");
    const int before = events.size();
    Answers cleaned;
    mgr->CleanData(QJsonObject{{"device_id", 3}, {"file_path", File("00")}}, cleaned.Callback());
    mgr->OnSubDeviceChanged();
    EXPECT_EQ(events.size(), before);
    ASSERT_TRUE(WaitUntil([&] { return !cleaned.replies.isEmpty(); }));
    EXPECT_EQ(cleaned.replies, QList<QJsonObject>{kSuccess});
    EXPECT_EQ(events.size(), before + 1);
    const QList<QJsonObject> sent = Requests(0, 0xE3);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().value("sender").toArray(), (QJsonArray{10, 5}));
    EXPECT_EQ(sent.front().value("receiver").toArray(), (QJsonArray{9, 7}));
}

struct CleanConfig : IProductConfig
{
    CleanConfig()
    {
        DataCleanFromConfig = true;
        DataClean.DisplayName = "Configured";
    }
};

TEST_F(DataCleanTest, ConfiguredDisplayNameWins)
{
    attribute->product_config = std::make_shared<CleanConfig>();
    auto mgr = Make({});
    mgr->SetDisplayNames({{"air-x", "Air X"}});
    QList<QJsonObject> events;
    QObject::connect(mgr.get(), &ZAVDataCleanerMgr::PushData, [&](QJsonObject e) { events << e; });
    mgr->PushDeviceList();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events.last()["VALUE"].toObject()["device_list"].toArray()[0].toObject()["device_name"], "Configured");
}

// The device goes mid-run: one failure answer. The manager goes mid-run: no answer at all.
TEST_F(DataCleanTest, EndsOnceWhenTheDeviceOrTheManagerGoes)
{
    Silence({{"cmd_set", 0}, {"cmd_id", 0xE3}});
    const QString file = File("00");
    {
        auto mgr = Make({MODULE_ID(8, 1), MODULE_ID(8, 2)});
        Answers answers;
        mgr->CleanData(QJsonObject{{"file_path", file}}, answers.Callback());
        Settle();
        mgr.reset();
        RunOut();
        EXPECT_TRUE(answers.replies.isEmpty());
    }
    sim.ClearReceived();
    auto mgr = Make({MODULE_ID(8, 1), MODULE_ID(8, 2)});
    Answers answers;
    // The device is removed while its first host is silent: the clean ends at once.
    mgr->CleanData(QJsonObject{{"file_path", file}}, answers.Callback());
    Settle();
    ZAVDeviceWork(attribute.get()).DeviceGone();
    ASSERT_EQ(answers.replies.size(), 1);
    EXPECT_EQ(answers.replies.front(), Failure(1, 0, 2, "0x080100"));
    EXPECT_FALSE(mgr->IsBusy());
    RunOut();
    EXPECT_EQ(answers.replies.size(), 1);
    EXPECT_EQ(Requests(0, 0xE3).size(), ZAVDataCleaner::kTries + 1) << "the abandoned host only";

    // The link goes without a removal: the silent host's time-out ends it, once.
    answers.replies.clear();
    mgr->CleanData(QJsonObject{{"file_path", file}}, answers.Callback());
    Settle();
    sim.Vanish();
    io->Close();
    RunOut();
    ASSERT_EQ(answers.replies.size(), 1);
    EXPECT_EQ(answers.replies.front(), Failure(1, 0, 2, "0x080100"));
    EXPECT_FALSE(mgr->IsBusy());
}

} // namespace
