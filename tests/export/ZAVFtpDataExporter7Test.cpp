// The controller's FTP data exporter against the FTP server (pyftpdlib) serving a controller-like
// tree: a log folder with the four old-firmware log files and a "1860_state" folder of three
// entries. Packs are read back with Python's zlib and record reader.
#include "ExportTestUtil.h"
#include "ZAVDeviceWork.h"
#include "ZAVFtpDataExporter7.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QJsonDocument>

#include <set>

namespace {

using namespace exporttest;

const QString kOld = QStringLiteral("test-rc-oldfw");
constexpr uint8_t kLogs = 15;

class ControllerFtpExportTest : public ServedTreeTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && save.isValid());
        const QString logs = root.path() + "/upgrade/zav/log/";
        int seed = 1;
        for (const char *name : {"upgrade00.log", "fatal.log", "netdev.log", "usb_monitor_hub.log", "keep.log"})
            WriteFile(logs + name, Pattern(300 + seed * 17, seed), QDateTime()), ++seed;
        for (const char *name : {"s1.bin", "s2.bin", "s3.bin"})
            WriteFile(logs + "1860_state/" + name, Pattern(90 + seed, seed), QDateTime()), ++seed;
        ASSERT_TRUE(server.Start("serve", root.path(), User(), Password()));
    }

    std::unique_ptr<ZAVFtpDataExporter7> Exporter(const QString &product, uint32_t version)
    {
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->device_name = product;
        attribute->version.FromNumber(version, tagVERSION::kBuild16);
        auto e = std::make_unique<ZAVFtpDataExporter7>(attribute, kOld);
        e->SetHost("127.0.0.1");
        e->SetPort(server.Port());
        e->SetUserAndPassword(User(), Password());
        e->SetOptionFlag(1);
        for (const auto &[kind, folder] : std::vector<std::pair<uint8_t, const char *>>{
                 {104, "/"}, {100, "/flyctrl/"}, {101, "/blackbox/vision/"}, {12, "/sys/"}, {kLogs, "/upgrade/zav/log/"}})
            e->SetDataDir(kind, folder);
        return e;
    }
    // The names in the one ".DAT" of the save folder, each checked whole.
    std::set<QString> Packed()
    {
        std::set<QString> names;
        EXPECT_EQ(DatFiles().size(), 1);
        if (DatFiles().size() != 1)
            return names;
        for (const QJsonValue &v : ReadPack("inflate-pack", save.path() + "/" + DatFiles().front())) {
            const QJsonObject r = v.toObject();
            EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool());
            names.insert(r.value("name").toString());
        }
        QDir(save.path()).removeRecursively();
        QDir().mkpath(save.path());
        return names;
    }
    QJsonObject ExportLogs(ZAVFtpDataExporter7 &e)
    {
        return Await([&](auto r) { e.ExportDataFiles({{"type", kLogs}, {"save_type", 0}, {"save_path", save.path()}}, r); });
    }

    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
};

} // namespace

// Below 01.00.0400 the old-firmware product leaves the four log files and the first listed entry of
// "1860_state" out of its pack; at 01.00.0400, and for any other product, everything is exported.
TEST_F(ControllerFtpExportTest, OldFirmwareLeavesItsTwoKindsOfFilesOut)
{
    const std::set<QString> all{"/upgrade/zav/log/upgrade00.log", "/upgrade/zav/log/fatal.log",
                                "/upgrade/zav/log/netdev.log", "/upgrade/zav/log/usb_monitor_hub.log",
                                "/upgrade/zav/log/keep.log", "/upgrade/zav/log/1860_state/s1.bin",
                                "/upgrade/zav/log/1860_state/s2.bin", "/upgrade/zav/log/1860_state/s3.bin"};
    struct Case
    {
        QString product;
        uint32_t version;
        bool old;
    };
    for (const Case &c : {Case{kOld, 0x0100012C, true}, Case{kOld, ZAVFtpDataExporter7::kNewFirmware, false},
                          Case{"test-rc-other", 0x0100012C, false}}) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.product).arg(c.version, 0, 16).toStdString());
        auto exporter = Exporter(c.product, c.version);
        EXPECT_EQ(exporter->IsOldFirmware(), c.old);
        const QJsonObject reply = ExportLogs(*exporter);
        EXPECT_EQ(reply, (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}))
            << QJsonDocument(reply).toJson().toStdString();
        const std::set<QString> packed = Packed();
        if (!c.old) {
            EXPECT_EQ(packed, all);
            continue;
        }
        std::set<QString> state;
        for (const QString &name : packed)
            if (name.contains("/1860_state/"))
                state.insert(name);
        EXPECT_EQ(packed.size(), 3u);
        EXPECT_EQ(packed.count("/upgrade/zav/log/keep.log"), 1u);
        // The entry dropped is the first the server listed; the other two are in the pack.
        const tagFTP_FILE_INFO *folder = exporter->FindFileInfo(kLogs, "1860_state");
        ASSERT_TRUE(folder && folder->children);
        std::set<QString> listed;
        for (const tagFTP_FILE_INFO &entry : *folder->children)
            listed.insert("/upgrade/zav/log/1860_state/" + entry.name);
        EXPECT_EQ(state, listed);
        EXPECT_EQ(state.size(), 2u);
    }
}

// The filter keeps every other entry in order and shares their sub-folder lists.
TEST_F(ControllerFtpExportTest, FilterLogFilesKeepsTheOthersInOrder)
{
    auto list = std::make_shared<std::deque<tagFTP_FILE_INFO>>();
    for (const char *name : {"a.log", "fatal.log", "b", "netdev.log", "upgrade00.log", "usb_monitor_hub.log", "c.log"}) {
        tagFTP_FILE_INFO e;
        e.name = name;
        if (e.name == "b")
            e.children = std::make_shared<std::deque<tagFTP_FILE_INFO>>(1);
        list->push_back(e);
    }
    const auto kept = ZAVFtpDataExporter7::FilterLogFiles(list);
    QStringList names;
    for (const tagFTP_FILE_INFO &e : *kept)
        names << e.name;
    EXPECT_EQ(names, (QStringList{"a.log", "b", "c.log"}));
    EXPECT_EQ(kept->at(1).children, list->at(2).children);
    EXPECT_TRUE(ZAVFtpDataExporter7::FilterLogFiles(std::make_shared<std::deque<tagFTP_FILE_INFO>>())->empty());
}

// One export of the device at a time, through its work record: a second while one runs is refused
// with one answer, and the device going away ends the running one with one failure and no pack.
TEST_F(ControllerFtpExportTest, ExportsAreAdmittedOnceAndEndWithTheDevice)
{
    auto exporter = Exporter("test-rc-other", 0x01000190);
    std::vector<QJsonObject> first, second;
    exporter->ExportDataFiles({{"type", kLogs}, {"save_path", save.path()}}, [&](const QJsonObject &r) { first.push_back(r); });
    exporter->ExportDataFiles({{"type", kLogs}, {"save_path", save.path()}}, [&](const QJsonObject &r) { second.push_back(r); });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].value("ERROR").toString(), "failure");
    ZAVDeviceWork(attribute.get()).DeviceGone();
    ASSERT_TRUE(zavtest::WaitFor([&] { return !first.empty(); }, 60000));
    EXPECT_EQ(first[0].value("ERROR").toString(), "failure");
    EXPECT_TRUE(DatFiles().isEmpty());
    EXPECT_TRUE(PacksLeft().isEmpty());

    // Admitted again afterwards; the whole export behind the first's end is the barrier behind
    // which a second answer to it would have come.
    const QJsonObject again = ExportLogs(*exporter);
    EXPECT_EQ(again.value("ERROR").toString(), "success") << QJsonDocument(again).toJson().toStdString();
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
}

// A kind whose folder holds plain files rather than numbered records lists every entry, each a
// group of its own, newest first, after an export of that kind as before it.
TEST_F(ControllerFtpExportTest, AKindOfPlainFilesListsEveryEntry)
{
    struct Case
    {
        uint8_t kind;
        QString folder;
        QString prefix;
    };
    for (const Case &c : {Case{12, "/sys/", "log"}, Case{100, "/flyctrl/", "FLY"}}) {
        SCOPED_TRACE(c.folder.toStdString());
        const QDateTime base = ServedTimeBase();
        QJsonArray expected;
        for (int i = 5; i >= 1; --i) {
            const QString name = QStringLiteral("%1%2.DAT").arg(c.prefix).arg(i, 3, 10, QLatin1Char('0'));
            WriteFile(root.path() + c.folder + name, Pattern(100 + i, i), base.addSecs(60 * i));
            const int date = int(base.addSecs(60 * i).toSecsSinceEpoch());
            expected.append(QJsonObject{{"INDEX", 6 - i}, {"DATE", date},
                                        {"", QJsonArray{QJsonObject{{"NAME", name}, {"SIZE", 100 + i}, {"DATE", date}}}}});
        }
        auto exporter = Exporter("test-rc-other", ZAVFtpDataExporter7::kNewFirmware);
        const auto list = [&] { return Await([&](auto r) { exporter->GetDataFileList({{"type", c.kind}}, r); }); };
        const QJsonObject before = list();
        EXPECT_EQ(before, (QJsonObject{{"ERROR", "success"}, {"FILE_LIST", expected}}))
            << QJsonDocument(before).toJson().toStdString();
        const QJsonObject exported = Await([&](auto r) {
            exporter->ExportDataFiles({{"type", c.kind}, {"save_type", 0}, {"save_path", save.path()}}, r);
        });
        EXPECT_EQ(exported.value("ERROR").toString(), "success") << QJsonDocument(exported).toJson().toStdString();
        EXPECT_EQ(Packed().size(), 5u);
        EXPECT_EQ(list(), before);
    }
}
