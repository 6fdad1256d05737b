// The built plug-in file as the service's host binds it: its two exports, the supported-products
// text, and the host's own scan of a plug-in folder that holds it.
#include "DEV_DESC.h"
#include "PluginFileFixture.h"
#include "ZAVKeyStore.h"
#include "ZAVDeviceDll.h"
#include "ZAVDeviceMgr.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The paths the plug-in serves, as its table yields them (ascending).
const QStringList kPaths{"/adsb/log",
                         "/controller/config/user",
                         "/controller/loomet_debug_data",
                         "/controller/payload_sdk",
                         "/controller/payload_sdk_video",
                         "/controller/q7_ext",
                         "/controller/simulator",
                         "/controller/upgrade",
                         "/controller/vision_calibration",
                         "/data_clean",
                         "/export_flight_log",
                         "/upgrade",
                         "/upgrade/component"};

class UavServiceTest : public zavtest::PluginFileFixture
{
protected:
    void SetUp() override
    {
        LoadPlugin(QStringLiteral(ZAV_UAV_PLUGIN));
    }
};

} // namespace

// Six products, three aircraft and three controllers, every version, ordered by device name; the
// same text on every call; never the debug-only mark.
TEST_F(UavServiceTest, SupportedProductsText)
{
    const QByteArray first(getInfo());
    const QByteArray second(getInfo());
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.contains("DEBUG_ONLY"));
    const QJsonDocument doc = QJsonDocument::fromJson(first);
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc.toJson(QJsonDocument::Compact), first);
    const QJsonArray list = doc.object().value("PRODUCT_LIST").toArray();
    ASSERT_EQ(list.size(), 6);
    QStringList devices;
    int aircraft = 0;
    for (const QJsonValue &entry : list) {
        const QJsonObject product = entry.toObject();
        EXPECT_EQ(product.keys(), (QStringList{"DEVICE", "TYPE", "VERSION"}));
        EXPECT_EQ(product.value("VERSION"), "X.X.X.X");
        aircraft += product.value("TYPE") == "Uav" ? 1 : 0;
        EXPECT_TRUE(product.value("TYPE") == "Uav" || product.value("TYPE") == "Rc");
        devices << product.value("DEVICE").toString();
    }
    EXPECT_EQ(aircraft, 3);
    QStringList sorted = devices;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(devices, sorted);
    EXPECT_TRUE(devices.contains("test-air-alpha"));
    EXPECT_FALSE(devices.contains("test-air-zulu"));
}

// Each call makes a new plug-in object; the host calls it once and keeps what it got.
TEST_F(UavServiceTest, EveryCallMakesAnObject)
{
    std::unique_ptr<ZAVDeviceDll> a(getInst());
    std::unique_ptr<ZAVDeviceDll> b(getInst());
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    tagDEVICE_ATTRIBUTE record;
    EXPECT_EQ(b->GetHandlerCreators(record).keys(), kPaths);
}

// The host finds the file in the ZAVServices folder of its application folder, files its products
// under "Uav", asks for its object once and keeps it: two flight-controller disks reach the same
// object, which serves the aircraft's paths.
TEST_F(UavServiceTest, HostLoadsThePluginOnce)
{
    QTemporaryDir app;
    ASSERT_TRUE(app.isValid());
    ASSERT_TRUE(zavtest::InstallPlugins(app.path(), {{QStringLiteral(ZAV_UAV_PLUGIN), "ZAVUavService.so"}}));
    ZAVDeviceMgr::tagDEVICE_MGR_OPTIONS options = zavtest::HostOptions(app.path());
    options.fcDiskDeviceName = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("fc_disk_device_name")));
    ZAVDeviceMgr host(options);
    std::vector<ZAVDeviceDll *> objects;
    host.SetPluginObjectHook([&](ZAVDeviceDll *object) { objects.push_back(object); });
    for (const char *file : {"/media/fc-1", "/media/fc-2"}) {
        DEV_DESC disk;
        disk.file_name = QString::fromLatin1(file);
        disk.port_id = disk.file_name;
        host.OnDiskArrival(disk);
    }
    ASSERT_EQ(objects.size(), 1u);
    const tagDEVICE_ATTRIBUTE record;
    EXPECT_EQ(objects.front()->GetHandlerCreators(record).keys(), kPaths);
    // The disks made no device objects.
    EXPECT_TRUE(objects.front()->GetDeviceList().empty());
}
