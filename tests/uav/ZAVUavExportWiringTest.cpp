// The data exporter each product gets, read back through the device object: class, folder table,
// host, port, pack mark, option flag, the log-configuration module; and the flight-controller
// disk that becomes the folder of the flight-controller data for the products that read it.
#include "UavDeviceFixture.h"

#include "IProductConfig.h"
#include "ZAVDirMounter1.h"
#include "ZAVFtpDataExporter2.h"
#include "ZAVFtpDataExporter3.h"
#include "ZAVFtpDataExporter6.h"
#include "ZAVFtpDataExporterWithCfg.h"
#include "ZAVGeneralDataExpoter.h"
#include "ZAVKeyStore.h"

#include <gtest/gtest.h>

#include <map>
#include <typeinfo>

using namespace uavtest;

namespace {

using Folders = std::map<uint8_t, QString>;


class UavExportWiringTest : public UavDeviceTest
{
protected:
    void SetUp() override
    {
        UavDeviceTest::SetUp();
        SetList("uav_exporter3_products", "tx-disk|tx-disk-two");
        SetList("uav_exporter2_products", "tx-acct|tx-disk");
        SetList("uav_exporter6_products", "tx-six");
        SetList("uav_one_click_export_products", "tx-click");
        SetList("uav_fixed_host_export_products", "tx-fixed");
        SetList("uav_cfg_log_export_products", "tx-cfg");
        SetList("uav_module_log_export_products", "tx-module");
    }
    std::shared_ptr<ZAVUavDevice> Make(const QString &name, bool ftpTransfer = false)
    {
        const auto record = Record(name);
        if (ftpTransfer)
            record->product_config = std::make_shared<FtpTransferConfig>();
        return std::make_shared<ZAVUavDevice>(record);
    }
};

const Folders kA{{12, "/sys/"}, {15, "/upgrade/zav/log"}, {100, "/flyctrl/"}, {101, "/blackbox/state/"},
                 {103, "/blackbox/mov/"}, {104, "/"}};
const Folders kB{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {15, "/upgrade/zav/log/"},
                 {102, "/blackbox/zav_perception/"}, {2, "/blackbox/navigation/"}, {3, "/blackbox/gimbal/"},
                 {11, "/blackbox/camera/"}, {12, "/blackbox/"}};
const Folders kC{{12, "/sys/"}, {15, "/upgrade/zav/log/"}, {100, "/flyctrl/"}, {101, "/blackbox/state/"},
                 {103, "/blackbox/mov"}, {104, "/"}};
const Folders kD{{104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"}, {15, "/upgrade/zav/log/"}};
const Folders kE{{106, "/"}};

} // namespace

TEST_F(UavExportWiringTest, EachProductGetsItsExporter)
{
    struct Row
    {
        const char *name;
        bool ftpTransfer;
        const std::type_info &type;
        Folders folders;
        uint8_t packMark;
        uint8_t optionFlag;
        QString host;
        uint32_t port;
    };
    const QString fixedHost = QString::fromUtf8(ZAVKeyStore::Key("uav_export_host"));
    // Every other exporter keeps the aircraft's own address.
    const QString own = QString::fromUtf8(ZAVKeyStore::Key("export_ftp_host"));
    const Row rows[] = {
        // In two lists: the first list that holds it decides.
        {"tx-disk", false, typeid(ZAVFtpDataExporter3), kA, 0xA0, 1, own, 21},
        {"tx-disk-two", false, typeid(ZAVFtpDataExporter3), kA, 0xA0, 1, own, 21},
        {"tx-acct", false, typeid(ZAVFtpDataExporter2), kB, 0xA4, 0, own, 21},
        {"tx-six", false, typeid(ZAVFtpDataExporter6), kC, 0xA0, 1, own, 21},
        {"tx-click", true, typeid(ZAVFtpDataExporter1), {}, 0xA0, 0, own, 21},
        {"tx-fixed", false, typeid(ZAVFtpDataExporter1), kE, 0xA6, 0, fixedHost, 23},
        {"tx-cfg", false, typeid(ZAVFtpDataExporterWithCfg), {}, 0xA4, 0, own, 21},
        // Module-based export by list or by the configuration's transfer (no FTP: no host).
        {"tx-module", true, typeid(ZAVGeneralDataExpoter), {}, 0xA0, 0, QString(), 0},
        {"tx-none", false, typeid(ZAVGeneralDataExpoter), {}, 0xA0, 0, QString(), 0},
        {"tx-none", true, typeid(ZAVFtpDataExporter1), kD, 0xA0, 1, own, 21},
        // Names compare whole: a longer name is another product.
        {"tx-sixx", true, typeid(ZAVFtpDataExporter1), kD, 0xA0, 1, own, 21},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.ftpTransfer ? " ftp" : ""));
        const auto device = Make(QString::fromLatin1(row.name), row.ftpTransfer);
        ASSERT_TRUE(device->data_exporter);
        const ZAVDataExporterInterface &exporter = *device->data_exporter;
        EXPECT_EQ(std::string(typeid(exporter).name()), std::string(row.type.name()));
        EXPECT_EQ(bool(device->one_click_exporter), std::string(row.name) == "tx-click");
        EXPECT_EQ(exporter.PackMark(), row.packMark);
        EXPECT_EQ(exporter.OptionFlag(), row.optionFlag);
        const auto *ftp = dynamic_cast<const ZAVFtpDataExporter *>(&exporter);
        ASSERT_EQ(ftp == nullptr, row.host.isNull());
        if (!ftp)
            continue;
        EXPECT_EQ(ftp->Host(), row.host);
        EXPECT_EQ(ftp->Port(), row.port);
        // The folder-table exporters that take an option flag mount the flight controller's
        // storage; the others need no mounting.
        EXPECT_EQ(bool(dynamic_cast<ZAVDirMounter1 *>(ftp->DirMounter().get())), row.optionFlag == 1);
        EXPECT_EQ(bool(dynamic_cast<ZAVDirMounterEmpty *>(ftp->DirMounter().get())), row.optionFlag == 0);
        if (const auto *one = dynamic_cast<const ZAVFtpDataExporter1 *>(&exporter)) {
            EXPECT_EQ(one->DataDirs(), row.folders);
        }
        if (const auto *cfg = dynamic_cast<const ZAVFtpDataExporterWithCfg *>(&exporter)) {
            EXPECT_TRUE(cfg->LogCfgEndpoint() == MODULE_ID(29, 0));
        }
    }
}

// The disk's file name becomes the folder of flight-controller data (code 100) for the family of
// the first disk product and for the second by its whole name; nobody else hears of it.
TEST_F(UavExportWiringTest, FcDiskBecomesTheFlightControllerFolder)
{
    struct Row
    {
        const char *name;
        bool takesDisk;
    };
    const Row rows[] = {{"tx-disk", true}, {"tx-disk-mini", true}, {"tx-disk-two", true},
                        {"tx-disk-twox", true /* a member of the first name's family */},
                        {"tx-six", false}, {"tx-none", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto device = Make(QString::fromLatin1(row.name), true);
        const auto *exporter = dynamic_cast<ZAVFtpDataExporter1 *>(device->data_exporter.get());
        ASSERT_TRUE(exporter);
        const Folders before = exporter->DataDirs();
        device->SetFcDiskName(QStringLiteral("/media/fcdisk-1"));
        device->SetFcDiskName(QStringLiteral("/media/fcdisk-2"));
        Folders expected = before;
        if (row.takesDisk)
            expected[100] = QStringLiteral("/media/fcdisk-2");
        EXPECT_EQ(exporter->DataDirs(), expected);
    }
}

// Through the plug-in object: an aircraft made after the disk arrived takes the disk at once, a
// later disk replaces it on the held aircraft, and the disk leaving changes nothing.
TEST_F(UavExportWiringTest, DiskFolderThroughThePlugin)
{
    const auto disk = [](const QString &file) {
        auto record = std::make_shared<tagDEVICE_ATTRIBUTE>();
        record->device_name = QString::fromUtf8(ZAVKeyStore::Key(QStringLiteral("fc_disk_device_name")));
        record->device_key = QStringLiteral("disk");
        record->file_name = file;
        return record;
    };
    const auto first = disk(QStringLiteral("/media/fc-one"));
    dll->DeviceArrival(first);
    Arrive(Record(QStringLiteral("tx-disk")));
    const auto folder = [this]() {
        const auto *exporter = dynamic_cast<ZAVFtpDataExporter1 *>(Device()->data_exporter.get());
        return exporter ? exporter->DataDirs().at(100) : QString();
    };
    ASSERT_TRUE(Device());
    EXPECT_EQ(folder(), QStringLiteral("/media/fc-one"));
    dll->DeviceRemoved(first);
    EXPECT_EQ(folder(), QStringLiteral("/media/fc-one"));
    dll->DeviceArrival(disk(QStringLiteral("/media/fc-two")));
    EXPECT_EQ(folder(), QStringLiteral("/media/fc-two"));
    // The disk is no aircraft: still the one device object.
    EXPECT_EQ(dll->GetDeviceList().size(), 1u);
}
