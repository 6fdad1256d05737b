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

ZAVJkqLogExporter *MakeJkq(std::unique_ptr<ZAVDataExporterInterface> &slot, std::shared_ptr<tagDEVICE_ATTRIBUTE> attr,
                           const QStringList &fixed = {}, const QStringList &loose = {})
{
    auto *e = new ZAVJkqLogExporter(std::move(attr), fixed, loose);
    slot.reset(e);
    return e;
}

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

    // The controller streams a file on its own time, after it has answered the request: the
    // clock moves only once it has nothing left that is due (its pushes included) and the engine
    // has handled everything it sent, whatever that started.
    void Pump(const std::function<bool()> &until) override
    {
        for (int round = 0; round < 100 && io && io->IsOpen(); ++round) {
            bool marked = false;
            zavsim::MarkedIdleDeeds(sim, *io, marked);
            const zavsim::Deeds before = m_deeds;
            Settle();
            if (!marked || m_deeds == before || until())
                return;
        }
    }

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
    // A fresh save folder and record of the device's frames, a new exporter (of loose files for
    // the product when loose), one export run out: its answers.
    std::vector<QJsonObject> ExportAfresh(bool loose = false)
    {
        QDir(SaveFolder()).removeRecursively();
        sim.ClearReceived();
        MakeJkq(exporter, attribute, {}, loose ? QStringList{kProduct} : QStringList{});
        return Export(*exporter);
    }
    // Three files of sizes below maxSize drawn from the seed, named with the prefix and the seed.
    static Files SeededFiles(const QString &prefix, quint32 seed, int maxSize)
    {
        QRandomGenerator sizes(seed);
        Files files;
        for (quint32 i = 0; i < 3; ++i)
            files.push_back({QStringLiteral("%1%2_%3.log").arg(prefix).arg(seed).arg(i),
                             Bytes(int(sizes.bounded(1, maxSize)), seed * 10 + i + 7)});
        return files;
    }
    // The one answer of an export of the files over a faulty device or line: a success holds them
    // byte for byte (the pack's records, or loose files); a failure leaves no pack and nothing in
    // the save folder but whole device files (loose files written before the failure). True for
    // a success.
    bool ExpectTheFilesOrOneFailure(const std::vector<QJsonObject> &replies, const Files &files, bool loose)
    {
        EXPECT_EQ(replies.size(), 1u);
        if (replies.size() != 1)
            return false;
        EXPECT_TRUE(Packs().isEmpty()) << Packs().join(" ").toStdString();
        const bool failed = IsFailure(replies[0]);
        if (!failed) {
            EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << Text(replies[0]);
        }
        if (!loose) {
            if (failed) {
                EXPECT_TRUE(Saved().empty()) << Text(replies[0]);
            } else {
                ExpectRecords(OnlyPack(), files);
            }
            return !failed;
        }
        std::map<QString, QByteArray> wanted;
        for (const auto &f : files)
            wanted["logs/" + f.first] = f.second;
        const std::map<QString, QByteArray> saved = Saved();
        if (!failed) {
            EXPECT_EQ(saved.size(), wanted.size());
        }
        for (const auto &f : saved) {
            const auto device = wanted.find(f.first);
            EXPECT_TRUE(device != wanted.end() && device->second == f.second) << f.first.toStdString();
        }
        return !failed;
    }

    QTemporaryDir save;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    std::unique_ptr<ZAVDataExporterInterface> exporter;
};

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
        const std::vector<QJsonObject> replies = ExportAfresh();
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

// The line itself loses whole frames both ways at random (requests, answers, listings and pushes
// alike), over many seeds, three files of sizes drawn from the seed each time: every export ends in
// one answer, a success with the device's files byte for byte, a failure with nothing left behind.
TEST_F(JkqLogExportTest, ALossyLineGivesTheDevicesFilesOrOneFailure)
{
    constexpr int kSeeds = 16;
    int successes = 0;
    for (int seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(QStringLiteral("seed %1").arg(seed).toStdString());
        exporter.reset();
        io->Close();
        sim.Stop();
        ASSERT_TRUE(sim.Start({"--handlers", "general", "--handlers", "rclog", "--loss", "0.08", "--seed",
                               QString::number(seed)}))
            << sim.StdErr().constData();
        io = std::make_shared<ZAVCmdIo>();
        ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
        attribute->cmd_io = io;
        m_deeds = zavsim::Deeds();
        const Files files = SeededFiles(QStringLiteral("l"), quint32(seed), 9000);
        Folder(kController, files);
        if (ExpectTheFilesOrOneFailure(ExportAfresh(), files, false))
            ++successes;
    }
    EXPECT_GE(successes, kSeeds * 3 / 4) << successes << " of " << kSeeds;
}

// A controller that loses pushes, cuts them under their head or inside their data, repeats and
// reorders them at random, over many seeds, three files of sizes drawn from the seed each time, in
// both forms (a pack, loose files): every export ends in one answer; a success holds the device's
// files byte for byte and a failure leaves nothing, in the data folder or the save folder. The
// device's mangling is no excuse for the host: most exports recover.
TEST_F(JkqLogExportTest, PushesMangledAtRandomGiveTheDevicesFilesOrOneFailure)
{
    constexpr quint32 kSeeds = 40;
    const QJsonObject rates{{"lose", 0.08}, {"shorten", 0.03}, {"cut", 0.001}, {"repeat", 0.05}, {"reorder", 0.05}};
    int runs = 0;
    int successes = 0;
    for (const bool loose : {false, true}) {
        for (quint32 seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(QStringLiteral("%1, seed %2").arg(loose ? "loose files" : "pack").arg(seed).toStdString());
            const Files files = SeededFiles(QStringLiteral("s"), seed, 3000);
            QJsonObject chaos = rates;
            chaos.insert("seed", int(seed + (loose ? 1000 : 0)));
            Folder(kController, files, {{"chaos", chaos}});
            ++runs;
            if (ExpectTheFilesOrOneFailure(ExportAfresh(loose), files, loose))
                ++successes;
        }
    }
    EXPECT_GE(successes, runs * 3 / 4) << successes << " of " << runs;
}

// The device sends a file's push twice, the second after the host has the file and has asked for
// the next: that push is the tail of the stream before and never becomes the next file's bytes,
// even when both files are one push of the same size.
TEST_F(JkqLogExportTest, APushOfTheFileBeforeIsNotTakenForTheNext)
{
    struct Case
    {
        const char *name;
        Files files;
        int repeatAt;
    };
    const Case cases[] = {
        {"one push each, one size", {{"a.log", Bytes(100, 23)}, {"b.log", Bytes(100, 24)}}, 1},
        {"the last push of a longer file", {{"a.log", Bytes(1000, 25)}, {"b.log", Bytes(700, 26)}}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder(kController, c.files, {{"repeat_at", c.repeatAt}});
        const std::vector<QJsonObject> replies = ExportAfresh();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << Text(replies[0]);
        ExpectRecords(OnlyPack(), c.files);
    }
}

// The file's bytes go out as they come: when the stream stalls half way the pack holds the half
// already, but for what the file layer still buffers, so an export holds no file in memory; asked
// again, the device sends the rest and the record is the device's file.
TEST_F(JkqLogExportTest, AFilesBytesAreWrittenAsTheyCome)
{
    const Files files{{"long.log", Bytes(60000, 18)}};
    Folder(kController, files, {{"chunk", 100}, {"stall_after", 300}});
    MakeJkq(exporter, attribute);
    auto replies = std::make_shared<std::vector<QJsonObject>>();
    exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [replies](const QJsonObject &r) { replies->push_back(r); });
    const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
    ASSERT_TRUE(zavtest::WaitFor([&] { return fetch.Offset() >= 30000; }, 20000));
    ASSERT_EQ(fetch.Offset(), 30000u);
    const QStringList packs = Packs();
    ASSERT_EQ(packs.size(), 1);
    constexpr qint64 kFileLayerBuffer = 16384;
    EXPECT_GE(QFileInfo(packs[0]).size(), ZAVExportPack::kHeaderSize + 30000 - kFileLayerBuffer);
    ASSERT_TRUE(WaitUntil([&] { return !replies->empty(); }));
    RunOut();
    ASSERT_EQ(replies->size(), 1u);
    EXPECT_EQ(replies->at(0).value("ERROR").toString(), "success");
    ExpectRecords(OnlyPack(), files);
    const auto asked = FileRequests(kController);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].second, 30000u);
}

// A file needs room where it goes, measured once its size is known: the pack's record (the header
// and the data) in the data folder, a loose file in the save folder. A size that fits exactly is
// fetched; one byte short, a controller stating 4 GiB, or room that cannot be measured is refused
// at the first push, with one failure, no second request and nothing left behind.
TEST_F(JkqLogExportTest, AFileLargerThanTheRoomLeftIsRefusedAtItsFirstPush)
{
    struct Case
    {
        const char *name;
        bool loose;
        bool huge; // a made file of 4 GiB - 1 in place of 3000 given bytes
        int64_t room; // given the size: size + room offset; -1: not measurable
        bool fits;
    };
    constexpr int64_t kUnmeasured = INT64_MIN;
    const Case cases[] = {
        {"pack, exact", false, false, ZAVExportPack::kHeaderSize, true},
        {"pack, a byte short", false, false, ZAVExportPack::kHeaderSize - 1, false},
        {"loose, exact", true, false, 0, true},
        {"loose, a byte short", true, false, -1, false},
        {"pack, 4 GiB stated, 1 GiB free", false, true, -3 * (int64_t(1) << 30), false},
        {"loose, unmeasured", true, false, kUnmeasured, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t size = c.huge ? int64_t(UINT32_MAX) : 3000;
        if (c.huge)
            // The device sends a few pushes of it and waits to be asked again (which it is not).
            Folder(kController, {}, {{"generated", QJsonObject{{"big.log", double(size)}}}, {"chunk", 200},
                                     {"stall_after", 5}, {"first_streams", QJsonArray()},
                                     {"names_hex", QJsonArray{QString::fromLatin1(QByteArray("big.log").toHex())}}});
        else
            Folder(kController, {{"big.log", Bytes(int(size), 19)}},
                   {{"generated", QJsonObject()}, {"chunk", 200}, {"stall_after", QJsonValue::Null}});
        QDir(SaveFolder()).removeRecursively();
        sim.ClearReceived();
        ZAVJkqLogExporter *e = MakeJkq(exporter, attribute, {}, c.loose ? QStringList{kProduct} : QStringList{});
        auto measured = std::make_shared<QStringList>();
        const QString where = c.loose ? QDir(save.path()).canonicalPath() + "/logs" : ZAVExportPack::DataLocation();
        e->SetRoomMeasure([measured, size, c](const QString &folder) -> int64_t {
            measured->append(folder);
            return c.room == kUnmeasured ? -1 : size + c.room;
        });
        const std::vector<QJsonObject> replies = Export(*exporter);
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(measured->size(), 1);
        EXPECT_EQ(QDir(measured->at(0)).canonicalPath(), QDir(where).canonicalPath());
        if (c.fits) {
            EXPECT_EQ(replies[0].value("ERROR").toString(), "success") << Text(replies[0]);
            continue;
        }
        // The failure alone, as the page has it; the room it lacked goes to the log. Asked once
        // and measured once: the refusal came at the first push.
        EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "failure"}})) << Text(replies[0]);
        EXPECT_EQ(FileRequests(kController).size(), 1u);
        EXPECT_TRUE(Packs().isEmpty());
        EXPECT_TRUE(Saved().empty());
    }
}

// The folder must be an absolute path to a folder: a request without one, with one that is no
// text, empty, relative, or naming a file, is refused with one failure before the device is asked
// anything, and nothing is written, neither in the service's working folder nor in "/".
TEST_F(JkqLogExportTest, OnlyAnAbsoluteFolderIsExportedInto)
{
    Folder(kController, {{"a.log", Bytes(100, 20)}});
    const QString file = save.path() + "/plain-file";
    exporttest::WriteFile(file, "a file, not a folder");
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    struct Cwd
    {
        QString before = QDir::currentPath();
        ~Cwd() { QDir::setCurrent(before); }
    } cwd;
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    const QStringList rootBefore = QDir("/").entryList({"EXPORT_FILE_*"}, QDir::Files);
    struct Case
    {
        const char *name;
        QJsonValue path; // undefined: no "save_path"
    };
    for (const bool loose : {false, true}) {
        for (const Case &c : {Case{"missing", QJsonValue::Undefined}, Case{"a number", 5}, Case{"empty", ""},
                              Case{"relative", "logs/out"}, Case{"a file", file}}) {
            SCOPED_TRACE(std::string(c.name) + (loose ? ", loose files" : ", pack"));
            sim.ClearReceived();
            MakeJkq(exporter, attribute, {}, loose ? QStringList{kProduct} : QStringList{});
            QJsonObject request{{"type", 15}};
            if (!c.path.isUndefined())
                request.insert("save_path", c.path);
            auto replies = std::make_shared<std::vector<QJsonObject>>();
            exporter->ExportDataFiles(request, [replies](const QJsonObject &r) { replies->push_back(r); });
            ASSERT_EQ(replies->size(), 1u);
            EXPECT_TRUE(IsFailure(replies->at(0)));
            EXPECT_TRUE(replies->at(0).value("ERROR_MESSAGE").toString().contains("folder")) << Text(replies->at(0));
            RunOut();
            EXPECT_EQ(replies->size(), 1u);
            EXPECT_TRUE(DeviceFrames().isEmpty());
            EXPECT_FALSE(static_cast<ZAVJkqLogExportBase &>(*exporter).IsExportRunning());
        }
    }
    EXPECT_TRUE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_EQ(QDir("/").entryList({"EXPORT_FILE_*"}, QDir::Files), rootBefore);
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
        {"a push states another size", {{"restate_at", 4}}, {}, 1},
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
        ModuleFacts("rclog", kController, {{"error_at", QJsonValue::Null}, {"restate_at", QJsonValue::Null},
                                           {"short_at", QJsonValue::Null}, {"silent", false},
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

// What a file's fetch still waits on when its export ends dies with that end: a retry after a
// failure answer, the next period of a module that answered and sends nothing, and the periods of a
// stream still coming. However far the clock then moves, the module is asked nothing more and the
// export answers once.
TEST_F(JkqLogExportTest, WhatAFetchWaitsOnDiesWithTheExportsEnd)
{
    struct Case
    {
        const char *name;
        QJsonObject facts;
        bool streaming; // the end comes once some of the file has landed
    };
    const Case cases[] = {
        {"a retry after a failure answer", {{"fail_1f", 4}}, false},
        {"the period of a module that sends nothing", {{"silent", true}}, false},
        {"the periods of a stream still coming", {{"gap_ms", 5}, {"chunk", 50}}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folder(kController, {{"w.log", Bytes(3000, 27)}}, c.facts);
        sim.ClearReceived();
        MakeJkq(exporter, attribute);
        auto replies = std::make_shared<std::vector<QJsonObject>>();
        exporter->ExportDataFiles({{"save_path", SaveFolder()}}, [replies](const QJsonObject &r) { replies->push_back(r); });
        const ZAVJkqFileFetch &fetch = static_cast<ZAVJkqLogExportBase &>(*exporter).Fetch();
        // The listing and the file request answered, the clock where it was.
        Settle();
        ASSERT_EQ(FileRequests(kController).size(), 1u);
        if (c.streaming) {
            ASSERT_TRUE(zavtest::WaitFor([&] { return fetch.Offset() > 0; }, 10000));
        }
        ASSERT_TRUE(fetch.IsRunning());
        ASSERT_TRUE(replies->empty());
        ZAVDeviceWork(attribute.get()).DeviceGone();
        ASSERT_EQ(replies->size(), 1u);
        EXPECT_TRUE(IsFailure(replies->at(0)));
        EXPECT_FALSE(fetch.IsRunning());
        RunOut();
        EXPECT_EQ(replies->size(), 1u);
        EXPECT_EQ(FileRequests(kController).size(), 1u);
        EXPECT_TRUE(Packs().isEmpty());
        ModuleFacts("rclog", kController, {{"fail_1f", 0}, {"silent", false}, {"gap_ms", 0}, {"chunk", 200}});
    }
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
