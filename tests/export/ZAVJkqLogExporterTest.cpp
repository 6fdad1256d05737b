// The controller log exporters over file pushes against the simulated controller on a
// pseudo-terminal (its "/log" folder and push streams: devsim_rclog.py), with the hand-held clock:
// packs read back by Python's zlib and record reader (header CRC, MD5) and compared with the
// device's files, loose files byte for byte, every fault of a stream ending in one answer.
#include "ExportTestUtil.h"
#include "ZAVSimFixture.h"
#include "ZAVTestUtil.h"

#include "ZAVDeviceWork.h"
#include "ZAVExportPack.h"
#include "ZAVJkqLogExporter.h"
#include "ZAVJkqLogExporter4V1S.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <map>

namespace {

const QJsonArray kController{6, 0};
const QJsonArray kFirst{2, 5};
const QJsonArray kSecond{13, 1};
const QString kProduct = QStringLiteral("test-rc-jkq");

// Bytes that never repeat within a file, so that a shifted or doubled chunk shows in its digest.
QByteArray Bytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(random.bounded(256));
    return data;
}

QString Md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

std::string Text(const QJsonValue &v)
{
    return v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString()
                        : QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact).toStdString();
}

using Files = std::vector<std::pair<QString, QByteArray>>;

class JkqLogExportTest : public ZAVSimFixture
{
protected:
    void SetUp() override
    {
        ZAVLogger::CreateDebugger();
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "rclog"})) << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
        attribute->cmd_io = io;
        attribute->device_name = kProduct;
        attribute->module = MODULE_ID(6, 0);
        ASSERT_TRUE(save.isValid());
        for (const QString &pack : Packs())
            QFile::remove(pack);
    }
    void TearDown() override
    {
        exporter.reset();
        if (io)
            io->Close();
        io.reset();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    // The module's "/log" folder: the files in listing order.
    void Folder(const QJsonArray &module, const Files &files, QJsonObject facts = QJsonObject())
    {
        QJsonObject served;
        QJsonArray names;
        for (const auto &f : files) {
            served.insert(f.first, QString::fromLatin1(f.second.toHex()));
            names.append(QString::fromLatin1(f.first.toUtf8().toHex()));
        }
        facts.insert("files", served);
        if (!facts.contains("names_hex"))
            facts.insert("names_hex", names);
        ModuleFacts("rclog", module, facts);
    }
    QJsonObject Facts(const QJsonArray &module) { return ModuleFacts("rclog", module, QJsonObject()); }

    // Starts an export and lets the device and the clock run until it has answered, then on well
    // past every wait still pending: the answers it gave.
    std::vector<QJsonObject> Export(ZAVDataExporterInterface &e, QJsonObject request = QJsonObject())
    {
        if (!request.contains("save_path"))
            request.insert("save_path", SaveFolder());
        auto replies = std::make_shared<std::vector<QJsonObject>>();
        e.ExportDataFiles(request, [replies](const QJsonObject &r) { replies->push_back(r); });
        EXPECT_TRUE(WaitUntil([&] { return !replies->empty(); })) << "no answer";
        RunOut();
        return *replies;
    }
    QString SaveFolder() const { return save.path() + QStringLiteral("/logs"); }
    // Every file below the save folder, relative path -> bytes.
    std::map<QString, QByteArray> Saved() const
    {
        std::map<QString, QByteArray> out;
        QDirIterator it(save.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            out[QDir(save.path()).relativeFilePath(path)] = f.readAll();
        }
        return out;
    }
    static QStringList Packs()
    {
        QStringList out;
        for (const QString &name : QDir(ZAVExportPack::DataLocation()).entryList({"*.BAK"}, QDir::Files))
            out << ZAVExportPack::DataLocation() + "/" + name;
        return out;
    }
    // The one compressed pack in the save folder as Python reads it.
    QJsonArray OnlyPack()
    {
        const std::map<QString, QByteArray> saved = Saved();
        EXPECT_EQ(saved.size(), 1u);
        if (saved.size() != 1)
            return QJsonArray();
        EXPECT_TRUE(saved.begin()->first.startsWith("logs/EXPORT_FILE_")) << saved.begin()->first.toStdString();
        EXPECT_TRUE(saved.begin()->first.endsWith(".DAT"));
        return exporttest::ReadPack("inflate-pack", save.path() + "/" + saved.begin()->first);
    }
    static void ExpectRecords(const QJsonArray &records, const Files &files)
    {
        ASSERT_EQ(records.size(), int(files.size())) << Text(records);
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject r = records.at(i).toObject();
            SCOPED_TRACE(files[size_t(i)].first.toStdString());
            EXPECT_EQ(r.value("name").toString(), files[size_t(i)].first);
            EXPECT_EQ(r.value("length").toInt(), files[size_t(i)].second.size());
            EXPECT_EQ(r.value("md5").toString(), Md5(files[size_t(i)].second));
            EXPECT_EQ(r.value("mark").toInt(), 0xA0);
            EXPECT_TRUE(r.value("check_ok").toBool());
            EXPECT_TRUE(r.value("digest_ok").toBool());
        }
    }
    // The file requests the module received, decoded: {name, offset}.
    std::vector<std::pair<QString, uint32_t>> FileRequests(const QJsonArray &module) const
    {
        std::vector<std::pair<QString, uint32_t>> out;
        for (const QJsonObject &f : Requests(0x00, 0x1F, module)) {
            const QByteArray p = QByteArray::fromHex(f.value("payload").toString().toLatin1());
            if (p.size() < 11)
                continue;
            const uint32_t offset = uint8_t(p[1]) | uint8_t(p[2]) << 8 | uint8_t(p[3]) << 16 | uint32_t(uint8_t(p[4])) << 24;
            out.emplace_back(QString::fromUtf8(p.mid(10, uint8_t(p[9]) - 1)), offset);
        }
        return out;
    }
    static bool IsFailure(const QJsonObject &r) { return r.value("ERROR").toString() == "failure"; }

    QTemporaryDir save;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVDataExporterInterface> exporter;
};

ZAVJkqLogExporter *MakeJkq(std::unique_ptr<ZAVDataExporterInterface> &slot, std::shared_ptr<tagDEVICE_ATTRIBUTE> attr,
                           const QStringList &fixed = {}, const QStringList &loose = {})
{
    auto *e = new ZAVJkqLogExporter(std::move(attr), fixed, loose);
    slot.reset(e);
    return e;
}

} // namespace

// Three files of the controller's "/log" folder (several pushes, one push, none) become three
// records of one pack, in listing order, byte for byte the device's; the pack is compressed into
// the save folder and leaves nothing behind; every file request has its documented form.
TEST_F(JkqLogExportTest, ThreeFilesBecomeThreeRecordsOfOneCompressedPack)
{
    const Files files{{"flight_0002.log", Bytes(5003, 1)}, {"a.txt", Bytes(1, 2)}, {"empty.log", QByteArray()}};
    Folder(kController, files);
    MakeJkq(exporter, attribute);
    const std::vector<QJsonObject> replies = Export(*exporter, {{"save_path", QDir::toNativeSeparators(SaveFolder())}, {"type", 15}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}));
    ExpectRecords(OnlyPack(), files);
    EXPECT_TRUE(Packs().isEmpty()) << Packs().join(" ").toStdString();
    EXPECT_EQ(exporter->GetSavePath(), SaveFolder() + "/");

    const QList<QJsonObject> lists = Requests(0x00, 0x20, kController);
    ASSERT_EQ(lists.size(), 1);
    EXPECT_EQ(lists[0].value("payload").toString(), "2f6c6f6700");
    const QList<QJsonObject> requests = Requests(0x00, 0x1F, kController);
    ASSERT_EQ(requests.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QByteArray name = files[size_t(i)].first.toUtf8();
        const QByteArray p = QByteArray::fromHex(requests[i].value("payload").toString().toLatin1());
        EXPECT_EQ(p, QByteArray("\x03\x00\x00\x00\x00\xff\xff\xff\xff", 9) + char(name.size() + 1) + name + '\0');
        EXPECT_EQ(requests[i].value("sender").toArray(), (QJsonArray{10, 0}));
    }
}

// Streams the host recovers from give the device's files all the same: the stream stalls once
// and is asked again from the offset reached, a push is lost on the way (asked again at once), a
// push carries more than it states, two failure answers come before a good one, and a module that
// keeps its old stream running when asked again sends what the host has twice.
TEST_F(JkqLogExportTest, StreamsThatRecoverGiveTheDevicesFiles)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        int minRequests;
        int failureAnswers = 0;
    };
    const Case cases[] = {
        {"stall", {{"stall_after", 4}}, 2},
        {"lost push", {{"drop_at", 3}}, 2},
        {"lost push, old stream kept", {{"drop_at", 3}, {"parallel", true}, {"gap_ms", 2}}, 2},
        {"oversize push", {{"oversize_at", 2}}, 1},
        {"two failure answers", {}, 3, 2},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Files files{{QStringLiteral("f%1.log").arg(n), Bytes(2400, quint32(10 + n))}};
        ++n;
        Folder(kController, files, c.facts);
        // Answers with return code 4, then the module's own.
        if (c.failureAnswers > 0)
            sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x1F}}},
                         {"times", c.failureAnswers}, {"reply", QJsonObject{{"payload", "04"}}}});
        QDir(SaveFolder()).removeRecursively();
        sim.ClearReceived();
        MakeJkq(exporter, attribute);
        const std::vector<QJsonObject> replies = Export(*exporter);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << Text(replies[0]);
        ExpectRecords(OnlyPack(), files);
        const auto asked = FileRequests(kController);
        EXPECT_GE(int(asked.size()), c.minRequests);
        // Every repeated request asks from where the host's bytes end, never from the start again.
        for (size_t i = 1; i < asked.size(); ++i)
            EXPECT_GE(asked[i].second, asked[i - 1].second);
        sim.Command({{"cmd", "clear"}});
        ModuleFacts("rclog", kController, {{"stall_after", QJsonValue::Null}, {"drop_at", QJsonValue::Null},
                                           {"parallel", false}, {"gap_ms", 0}, {"oversize_at", QJsonValue::Null},
                                           {"files", QJsonObject()}});
    }
}

// A stalled stream is asked again from the offset the host reached (not from 0), and the second
// stream completes the file.
TEST_F(JkqLogExportTest, AStalledStreamIsAskedAgainFromTheOffsetReached)
{
    const Files files{{"stall.log", Bytes(1000, 3)}};
    Folder(kController, files, {{"stall_after", 2}, {"chunk", 100}});
    MakeJkq(exporter, attribute);
    const std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), files);
    const auto asked = FileRequests(kController);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].second, 0u);
    EXPECT_EQ(asked[1].second, 200u);
}

// A device slower than the repeat period: while its pushes keep coming the host asks nothing
// again, however far the clock moves between them, so a device that would run a second stream
// beside the first never sends anything twice.
TEST_F(JkqLogExportTest, ADeviceSlowerThanTheRepeatPeriodIsNotAskedAgainWhileItSends)
{
    const Files files{{"slow.log", Bytes(1200, 4)}};
    Folder(kController, files, {{"gap_ms", 40}, {"chunk", 100}, {"parallel", true}});
    MakeJkq(exporter, attribute);
    auto replies = std::make_shared<std::vector<QJsonObject>>();
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [replies](const QJsonObject &r) { replies->push_back(r); });
    // Each time more of the file has landed, the clock moves a repeat period and a half.
    const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
    uint32_t landed = 0;
    for (int i = 0; i < 40 && replies->empty(); ++i) {
        ASSERT_TRUE(zavtest::WaitFor([&] { return !replies->empty() || fetch.Offset() > landed; }, 10000));
        landed = fetch.Offset();
        Tick(1500);
    }
    ASSERT_TRUE(WaitUntil([&] { return !replies->empty(); }));
    RunOut();
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->at(0).value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), files);
    EXPECT_EQ(FileRequests(kController).size(), 1u);
}

// Streams that do not recover end the export with one failure answer, and no pack is left, in the
// data folder or the save folder: an error byte, a push carrying less than it states, a device that
// answers and never pushes, one that stalls every stream, three failure answers, a file request
// never answered, a listing that fails, is never answered or is empty, and a device that goes away
// in the middle of a stream.
TEST_F(JkqLogExportTest, StreamsThatDoNotRecoverEndInOneFailure)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        QJsonObject silence; // requests left unanswered
        int fileRequests;    // -1: any
        bool vanish = false;
    };
    const QJsonObject fileRequest{{"cmd_set", 0}, {"cmd_id", 0x1F}};
    const QJsonObject listRequest{{"cmd_set", 0}, {"cmd_id", 0x20}};
    const Case cases[] = {
        {"error byte", {{"error_at", 3}}, {}, 1},
        {"short push", {{"short_at", 2}}, {}, 1},
        {"never pushes", {{"silent", true}}, {}, 3},
        {"stalls and never resumes", {{"stall_after", 2}, {"stall_again", 0}}, {}, 3},
        {"three failure answers", {{"fail_1f", 9}}, {}, 3},
        {"file request unanswered", {}, fileRequest, -1},
        {"listing fails", {{"fail_20", 3}}, {}, 0},
        {"listing unanswered", {}, listRequest, 0},
        {"empty listing", {{"names_hex", QJsonArray()}}, {}, 0},
        {"device goes away", {{"gap_ms", 5}, {"chunk", 50}}, {}, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder(kController, {{"x.log", Bytes(3000, 5)}}, c.facts);
        if (!c.silence.isEmpty())
            Silence(c.silence);
        MakeJkq(exporter, attribute);
        std::vector<QJsonObject> replies;
        if (!c.vanish) {
            replies = Export(*exporter);
        } else {
            auto got = std::make_shared<std::vector<QJsonObject>>();
            exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [got](const QJsonObject &r) { got->push_back(r); });
            const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
            ASSERT_TRUE(zavtest::WaitFor([&] { return fetch.Offset() >= 200; }, 10000));
            // The device goes and discovery closes its link; the clock ends what still waits on it.
            sim.Vanish();
            io->Close();
            ASSERT_TRUE(WaitUntil([&] { return !got->empty(); }));
            RunOut();
            replies = *got;
        }
        ASSERT_EQ(replies.size(), 1u);
        // The front end's failure answer as it reads it, why in the log alone.
        EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "failure"}})) << Text(replies[0]);
        EXPECT_TRUE(Saved().empty());
        EXPECT_TRUE(Packs().isEmpty());
        if (c.fileRequests >= 0) {
            EXPECT_EQ(int(FileRequests(kController).size()), c.fileRequests);
        }
        EXPECT_FALSE(static_cast<ZAVJkqLogExportBase &>(*exporter).IsExportRunning());
        if (c.vanish)
            break;
        sim.Command({{"cmd", "clear"}});
        sim.ClearReceived();
        ModuleFacts("rclog", kController, {{"error_at", QJsonValue::Null}, {"short_at", QJsonValue::Null}, {"silent", false},
                                           {"stall_after", QJsonValue::Null}, {"stall_again", QJsonValue::Null}, {"fail_1f", 0},
                                           {"fail_20", 0}, {"names_hex", QJsonValue::Null}});
    }
}

// Names the device lists are only plain file names: a path, a parent, a separator of either kind,
// a NUL and a 255-byte name are left out and nothing lands outside the save folder; a 254-byte name
// is fetched; a listing that states more entries than it holds keeps those it holds.
TEST_F(JkqLogExportTest, ListedNamesAreOnlyPlainFileNames)
{
    const QByteArray longest(254, 'n');
    const QByteArray tooLong(255, 'm');
    const Files kept{{"ok.log", Bytes(300, 6)}, {QString::fromLatin1(longest), Bytes(10, 7)}};
    QJsonArray names;
    for (const QByteArray &n : {QByteArray("../escape.log"), QByteArray("/abs.log"), QByteArray("a\\b.log"),
                                QByteArray("sub/in.log"), QByteArray(".."), QByteArray("nul\0x", 5), tooLong,
                                QByteArray("ok.log"), longest})
        names.append(QString::fromLatin1(n.toHex()));
    Files served = kept;
    for (const char *n : {"../escape.log", "/abs.log", "sub/in.log"})
        served.push_back({QString::fromLatin1(n), Bytes(5, 8)});
    Folder(kController, served, {{"names_hex", names}});
    MakeJkq(exporter, attribute, {}, {kProduct});
    std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    std::map<QString, QByteArray> saved = Saved();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved["logs/ok.log"], kept[0].second);
    EXPECT_EQ(saved["logs/" + QString::fromLatin1(longest)], kept[1].second);
    EXPECT_FALSE(QFileInfo::exists(save.path() + "/escape.log"));

    // Nine entries stated, two whole ones sent.
    QDir(SaveFolder()).removeRecursively();
    sim.ClearReceived();
    Folder(kController, kept, {{"names_hex", QJsonArray{QString::fromLatin1(QByteArray("ok.log").toHex())}},
                               {"list_count", 9}});
    replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    EXPECT_EQ(Saved().size(), 1u);
    EXPECT_EQ(FileRequests(kController).size(), 1u);
}

// The loose-file products write each file alone into the save folder and answer success with no
// pack; a file of that name already there is replaced; one that cannot be removed (a folder of
// that name) leaves the data beside it under "_" and the seconds; and files that cannot be
// written at all (the chosen folder is a file) end the export with a failure, never a success.
TEST_F(JkqLogExportTest, LooseFilesReplaceOrStepAsideAndAWriteErrorFails)
{
    const Files files{{"one.log", Bytes(700, 9)}, {"two.log", Bytes(20, 10)}};
    Folder(kController, files);
    MakeJkq(exporter, attribute, {}, {kProduct});
    EXPECT_EQ(static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch().GetOptions().reRequestMs, 2000);
    QDir().mkpath(SaveFolder() + "/two.log/held");
    exporttest::WriteFile(SaveFolder() + "/one.log", "old contents");
    const std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    const std::map<QString, QByteArray> saved = Saved();
    ASSERT_EQ(saved.size(), 2u) << saved.begin()->first.toStdString();
    EXPECT_EQ(saved.at("logs/one.log"), files[0].second);
    const QString aside = std::prev(saved.end())->first;
    bool seconds = false;
    EXPECT_TRUE(aside.startsWith("logs/two.log_")) << aside.toStdString();
    aside.mid(13).toLongLong(&seconds);
    EXPECT_TRUE(seconds) << aside.toStdString();
    EXPECT_EQ(saved.at(aside), files[1].second);
    EXPECT_TRUE(Packs().isEmpty());

    // The chosen folder is a file: nothing can be written there.
    const QString blocked = save.path() + "/blocked";
    exporttest::WriteFile(blocked, "a file, not a folder");
    const std::vector<QJsonObject> failed = Export(*exporter, {{"save_path", blocked}});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(IsFailure(failed[0])) << Text(failed[0]);
}

// The fixed-endpoint products ask their logs from (10, 1) at (14, 0); the others from the
// record's host endpoint at its module.
TEST_F(JkqLogExportTest, FixedEndpointProductsAskFromTheirOwnEndpoints)
{
    const QJsonArray fixed{14, 0};
    const Files files{{"f.log", Bytes(100, 11)}};
    Folder(fixed, files);
    MakeJkq(exporter, attribute, {QStringLiteral("other"), kProduct});
    const std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), files);
    for (const QJsonObject &f : Requests(0x00, 0x1F) + Requests(0x00, 0x20)) {
        EXPECT_EQ(f.value("receiver").toArray(), fixed);
        EXPECT_EQ(f.value("sender").toArray(), (QJsonArray{10, 1}));
    }
}

// One export at a time: a second request while the first runs is refused with one answer and the
// first still completes with its own; the device going away ends a running export with one
// failure and leaves no pack, and the pushes that still come change nothing.
TEST_F(JkqLogExportTest, OneExportAtATimeAndTheDeviceGoingEndsIt)
{
    const Files files{{"big.log", Bytes(6000, 12)}};
    Folder(kController, files, {{"gap_ms", 3}, {"chunk", 100}});
    MakeJkq(exporter, attribute);
    auto first = std::make_shared<std::vector<QJsonObject>>();
    auto second = std::make_shared<std::vector<QJsonObject>>();
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [first](const QJsonObject &r) { first->push_back(r); });
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [second](const QJsonObject &r) { second->push_back(r); });
    ASSERT_EQ(second->size(), 1u);
    EXPECT_TRUE(IsFailure(second->at(0)));
    ASSERT_TRUE(WaitUntil([&] { return !first->empty(); }));
    RunOut();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->at(0).value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), files);

    QDir(SaveFolder()).removeRecursively();
    auto gone = std::make_shared<std::vector<QJsonObject>>();
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [gone](const QJsonObject &r) { gone->push_back(r); });
    const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
    ASSERT_TRUE(zavtest::WaitFor([&] { return fetch.Offset() > 500; }, 10000));
    ZAVDeviceWork(attribute.get()).DeviceGone();
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_TRUE(IsFailure(gone->at(0)));
    RunOut();
    EXPECT_EQ(gone->size(), 1u);
    EXPECT_TRUE(Packs().isEmpty());
    EXPECT_TRUE(Saved().empty());
}

// The two-module model: both listings, the first module's files first in listing order, each asked
// of its own module; records named by module tag, so a name both modules list stays twice.
TEST_F(JkqLogExportTest, TwoModulesListBothAndKeepEqualNamesApart)
{
    const Files first{{"sys.log", Bytes(900, 13)}, {"same.log", Bytes(50, 14)}};
    const Files second{{"same.log", Bytes(77, 15)}};
    Folder(kFirst, first);
    Folder(kSecond, second);
    exporter = std::make_unique<ZAVJkqLogExporter4V1S>(attribute);
    const std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << Text(replies[0]);
    ExpectRecords(OnlyPack(), {{"nxp/sys.log", first[0].second}, {"nxp/same.log", first[1].second},
                               {"s1/same.log", second[0].second}});
    QStringList order;
    for (const QJsonObject &f : Requests(0x00, -1))
        if (f.value("cmd_id").toInt() == 0x1F || f.value("cmd_id").toInt() == 0x20)
            order << QStringLiteral("%1@%2").arg(f.value("cmd_id").toInt(), 0, 16).arg(f.value("receiver").toArray().at(0).toInt());
    EXPECT_EQ(order, (QStringList{"20@2", "20@13", "1f@2", "1f@2", "1f@13"}));
}

// Both listings must answer and hold something between them: an empty first with a full second
// exports the second alone; both empty, or a second listing that never answers, fail once with
// no file asked.
TEST_F(JkqLogExportTest, TwoModulesNeedBothListings)
{
    exporter = std::make_unique<ZAVJkqLogExporter4V1S>(attribute);
    const Files second{{"only.log", Bytes(400, 16)}};
    Folder(kFirst, {});
    Folder(kSecond, second);
    std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), {{"s1/only.log", second[0].second}});

    struct Case
    {
        const char *name;
        bool secondSilent;
    };
    for (const Case &c : {Case{"both empty", false}, Case{"second unanswered", true}}) {
        SCOPED_TRACE(c.name);
        QDir(SaveFolder()).removeRecursively();
        sim.ClearReceived();
        Folder(kSecond, c.secondSilent ? Files{{"x.log", Bytes(10, 1)}} : Files{});
        if (c.secondSilent)
            Silence({{"cmd_set", 0}, {"cmd_id", 0x20}, {"receiver", kSecond}});
        Folder(kFirst, c.secondSilent ? Files{{"y.log", Bytes(10, 2)}} : Files{});
        replies = Export(*exporter);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(IsFailure(replies[0]));
        EXPECT_TRUE(Requests(0x00, 0x1F).isEmpty());
        EXPECT_TRUE(Saved().empty());
    }
}

// The two-module model asks a file again after every 1200 pushes, from the offset reached, and
// after two seconds without data; a module that never finishes ends the export after three silent
// periods with one failure.
TEST_F(JkqLogExportTest, TwoModulesAskAgainAfter1200PushesAndAfterSilence)
{
    exporter = std::make_unique<ZAVJkqLogExporter4V1S>(attribute);
    const Files files{{"long.log", Bytes(1300, 17)}};
    Folder(kFirst, files, {{"chunk", 1}});
    Folder(kSecond, {});
    std::vector<QJsonObject> replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), {{"nxp/long.log", files[0].second}});
    auto asked = FileRequests(kFirst);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].second, 1200u);

    QDir(SaveFolder()).removeRecursively();
    sim.ClearReceived();
    Folder(kFirst, files, {{"chunk", 100}, {"stall_after", 3}, {"stall_again", 0}, {"first_streams", QJsonArray()}});
    replies = Export(*exporter);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(IsFailure(replies[0]));
    asked = FileRequests(kFirst);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].second, 300u);
    EXPECT_TRUE(Packs().isEmpty());
}

// The link vanishes at each step of an export: at the listing, at a file's request, in the middle of
// a stream and between two files. Discovery closes the link; each export ends with one failure and
// leaves no pack.
class JkqLinkVanishTest : public JkqLogExportTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(JkqLinkVanishTest, AVanishingLinkEndsTheExportOnce)
{
    const QString step = QString::fromLatin1(GetParam());
    Folder(kController, {{"one.log", Bytes(2000, 21)}, {"two.log", Bytes(2000, 22)}}, {{"chunk", 100}, {"gap_ms", 2}});
    if (step == "listing")
        sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x20}}}, {"fault", "vanish"}});
    else if (step == "request")
        sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x1F}}}, {"fault", "vanish"}});
    else if (step == "between files")
        sim.Command({{"cmd", "rule"}, {"match", QJsonObject{{"cmd_set", 0}, {"cmd_id", 0x1F}, {"payload", "0300000000ffffffff0874776f"}}},
                     {"fault", "vanish"}});
    MakeJkq(exporter, attribute);
    auto got = std::make_shared<std::vector<QJsonObject>>();
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [got](const QJsonObject &r) { got->push_back(r); });
    if (step == "stream") {
        const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
        ASSERT_TRUE(zavtest::WaitFor([&] { return fetch.Offset() >= 300; }, 10000));
        sim.Vanish();
    }
    ASSERT_TRUE(zavtest::WaitFor([&] { return sim.HungUp(); }, 10000));
    io->Close();
    ASSERT_TRUE(WaitUntil([&] { return !got->empty(); }));
    RunOut();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_TRUE(IsFailure(got->at(0))) << Text(got->at(0));
    EXPECT_TRUE(Saved().empty());
    EXPECT_TRUE(Packs().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, JkqLinkVanishTest, ::testing::Values("listing", "request", "stream", "between files"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             QString name = QString::fromLatin1(info.param);
                             return name.remove(' ').toStdString();
                         });
