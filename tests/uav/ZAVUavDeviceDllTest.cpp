// The aircraft plug-in object: one device object per key, kept across a second arrival; the
// flight controller's disk, which gets no device object; the path table; and a device gone for
// good, whose pending operations end once.
#include "UavDeviceFixture.h"

#include "ZAVKeyStore.h"
#include "ZAVUpgradeMgr.h"
#include "ZAVUpgradeView.h"


#include <gtest/gtest.h>

#include <map>

using namespace uavtest;

namespace {

std::shared_ptr<tagDEVICE_ATTRIBUTE> Disk(const QString &name, const QString &file)
{
    auto disk = std::make_shared<tagDEVICE_ATTRIBUTE>();
    disk->device_name = name;
    disk->device_key = QStringLiteral("disk-") + file;
    disk->file_name = file;
    disk->disk_mode = 1;
    return disk;
}

QString DiskName()
{
    return QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("fc_disk_device_name")));
}


} // namespace

// A second arrival of a key keeps its device object, runs its start-up again and is announced
// again; a removal announces and drops it.
TEST_F(UavDeviceTest, OneDeviceObjectPerKey)
{
    int arrivals = 0;
    int removals = 0;
    QObject::connect(dll.get(), &ZAVUavDeviceDll::deviceArrival, [&](const tagDEVICE_ATTRIBUTE &) { ++arrivals; });
    QObject::connect(dll.get(), &ZAVUavDeviceDll::deviceRemoved, [&](const tagDEVICE_ATTRIBUTE &) { ++removals; });
    const auto record = Record(QStringLiteral("other"));
    Arrive(record);
    const auto first = Device();
    ASSERT_TRUE(first);
    const int dateTimes = DateTimes().size();
    Arrive(record);
    EXPECT_EQ(Device(), first);
    EXPECT_EQ(DateTimes().size(), dateTimes + 1);
    EXPECT_EQ(arrivals, 2);

    Remove(record);
    EXPECT_FALSE(Device());
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(dll->GetDeviceList().size(), 0u);
}

// The disk is no device: no object, no start-up, no announcement; its file name goes to the
// devices. A name that differs only in letter case is an ordinary device.
TEST_F(UavDeviceTest, FlightControllerDiskIsNoDevice)
{
    ASSERT_EQ(DiskName().size(), 9);
    int arrivals = 0;
    int removals = 0;
    QObject::connect(dll.get(), &ZAVUavDeviceDll::deviceArrival, [&](const tagDEVICE_ATTRIBUTE &) { ++arrivals; });
    QObject::connect(dll.get(), &ZAVUavDeviceDll::deviceRemoved, [&](const tagDEVICE_ATTRIBUTE &) { ++removals; });
    const auto disk = Disk(DiskName(), QStringLiteral("/media/fc"));
    dll->DeviceArrival(disk);
    EXPECT_EQ(dll->FcDiskName(), QStringLiteral("/media/fc"));
    EXPECT_TRUE(dll->GetDeviceList().empty());
    EXPECT_EQ(arrivals, 0);
    EXPECT_TRUE(DateTimes().isEmpty());

    dll->DeviceRemoved(disk);
    EXPECT_TRUE(dll->FcDiskName().isEmpty());
    EXPECT_FALSE(dll->FcDiskName().isNull());
    EXPECT_EQ(removals, 0);

    const auto lookalike = Disk(DiskName().toLower(), QStringLiteral("/media/other"));
    lookalike->cmd_io = io;
    dll->DeviceArrival(lookalike);
    EXPECT_EQ(dll->GetDeviceList().size(), 1u);
    EXPECT_TRUE(dll->FcDiskName().isEmpty());
    EXPECT_EQ(arrivals, 1);
}

// One table for every device, filled once: each path makes its view, whether or not a device is
// there for it (a view without one answers every command as a failure).
TEST_F(UavDeviceTest, PathTableIsFilledOnce)
{
    const auto a = Record(QStringLiteral("other"), QStringLiteral("k1"));
    const auto b = Record(QStringLiteral("test-air-alpha"), QStringLiteral("k2"));
    ZAVDeviceDll::HandlerCreators &first = dll->GetHandlerCreators(*a);
    ZAVDeviceDll::HandlerCreators &second = dll->GetHandlerCreators(*b);
    EXPECT_EQ(&first, &second);
    const std::map<QString, QString> views{
        {"/upgrade", "ZAVUpgradeView"},
        {"/controller/upgrade", "ZAVUpgradeView"},
        {"/upgrade/component", "ZAVUpgradeComponentView"},
        {"/data_clean", "ZAVDataCleanView"},
        {"/controller/config/user", "ZAVParameterTableView"},
        {"/controller/q7_ext", "ZAVFtpDataExportView"},
        {"/export_flight_log", "ZAVFtpDataOneClickExportView"},
        {"/controller/simulator", "ZAVSimulatorView"},
        {"/controller/vision_calibration", "ZAVVisionCalibrationView"},
        {"/controller/payload_sdk", "ZAVConfigModkitView"},
        {"/controller/payload_sdk_video", "ZAVConfigModkitVideoView"},
        {"/controller/loomet_debug_data", "ZAVConfigPtzView"},
        {"/adsb/log", "ZAVLogExportAdsbView"},
    };
    QStringList paths;
    for (const auto &view : views)
        paths << view.first;
    EXPECT_EQ(first.keys(), paths);
    for (auto it = first.constBegin(); it != first.constEnd(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const std::unique_ptr<ZAVWebSocketHandler> view = it.value()(nullptr, nullptr);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->objectName(), views.at(it.key()));
        EXPECT_EQ(QString::fromLatin1(view->metaObject()->className()), views.at(it.key()));
    }
    EXPECT_TRUE(dynamic_cast<ZAVUpgradeView *>(first.value("/upgrade")(nullptr, nullptr).get()));
}

// A device gone for good ends what was pending on it once, even while a view still holds the
// object: the manager's refresh answers once as a failure, and nothing answers after.
TEST_F(UavDeviceTest, DeviceGoneForGoodEndsPendingWorkOnce)
{
    const auto record = Record(QStringLiteral("other"));
    Arrive(record);
    const auto held = Device();
    Silence(QJsonObject{{"cmd_set", 0}});
    int answers = 0;
    QJsonObject answer;
    held->upgrade_mgr->RefreshDeviceStatus([&](const QJsonObject &reply) {
        ++answers;
        answer = reply;
    });
    Settle();
    Remove(record);
    RunOut();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(Device());
    EXPECT_EQ(held.use_count(), 1);
}

// The plug-in object made last is the one the views find; a view that finds none makes one.
TEST_F(UavDeviceTest, LastMadePluginObjectIsTheInstance)
{
    EXPECT_EQ(ZAVUavDeviceDll::instance(), dll.get());
    auto later = std::make_unique<ZAVUavDeviceDll>(nullptr);
    EXPECT_EQ(ZAVUavDeviceDll::instance(), later.get());
    later.reset();
    dll.reset();
    const ZAVUpgradeView view(nullptr, nullptr);
    std::unique_ptr<ZAVUavDeviceDll> made(ZAVUavDeviceDll::instance());
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->GetDeviceList().empty());
}
