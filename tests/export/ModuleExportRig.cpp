/*
 * Builds JSON configurations, folder listings and test bytes, and runs the log exporter over a
 * command link to a simulated device. SetUp joins simulator, link and exporter; a test then tells
 * Device what to serve and passes operations to Run, which turns callback answers into a returned
 * list. Events the exporter pushes on the way gather in the rig for the whole test.
 */
#include "ModuleExportRig.h"

#include "ZAVTestUtil.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>

namespace logexport {

QJsonObject LogFile(const QString &path, const QString &module, const QString &addr, qint64 size, int boot, int type,
                    int tag)
{
    return QJsonObject{{"path", path},       {"module", module}, {"addr", addr},       {"type", type},
                       {"size", double(size)}, {"boot_index", boot}, {"mtime", 1700000000}, {"mtime_s", "2026-01-02 03:04:05"},
                       {"tag", tag}};
}

QJsonObject Boot(int bootIndex, const QString &mtime)
{
    return QJsonObject{{"boot_index", bootIndex}, {"mtime_s", mtime}, {"ctime_s", "2026-01-01 00:00:00"}};
}

QByteArray Config(const QJsonArray &logs, const QJsonArray &boots)
{
    const QJsonObject config{
        {"product_info", QJsonObject{{"sn", "SN1"}, {"type", "T"}, {"drone_type", 3}}},
        {"addr_list", QJsonArray{QJsonObject{{"addr", "fc"}, {"host_type", 29}, {"host_index", 0}},
                                 QJsonObject{{"addr", "cam"}, {"host_type", 29}, {"host_index", 0}}}},
        {"log_list", logs},
        {"boot_list", boots}};
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

QByteArray Listing(const QStringList &paths)
{
    QJsonArray list;
    // The name is what follows the last slash, so /a/b.log gives b.log; without a slash
    // lastIndexOf returns -1 and the whole path stays.
    for (const QString &p : paths)
        list.append(QJsonObject{{"path", p}, {"name", p.mid(p.lastIndexOf('/') + 1)}, {"type", 1},
                                {"time", "2026-01-02"}, {"size", "100"}});
    return QJsonDocument(QJsonObject{{"target_path_list", list}}).toJson(QJsonDocument::Compact);
}

QByteArray Pattern(int size, int seed)
{
    QByteArray data(size, '\0');
    // The i / 251 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 but byte
    // 256 is 8.
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed * 7 + i / 251) & 0xFF);
    return data;
}

QJsonArray ReadPack(const QString &path)
{
    QByteArray out, err;
    EXPECT_EQ(zavtest::RunPython("export/archive_reader.py", {"pack", path}, &out, &err), 0) << err.toStdString();
    return QJsonDocument::fromJson(out).array();
}

void ModuleExportRig::SetUp()
{
    ASSERT_TRUE(data.isValid() && save.isValid());
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    // Installed before the link and the exporter exist, so whatever they read through ZAVClock is
    // manual time from the start.
    clock = std::make_shared<ZAVManualClock>();
    ZAVClock::Install(clock);
    ASSERT_TRUE(sim.Start(QStringList{"--handlers", "general", "--handlers", "ftsender"})) << sim.StdErr().constData();
    io = std::make_shared<ZAVCmdIo>();
    ASSERT_TRUE(io->Open(sim.PtyPath(), 921600));
    attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
    attribute->cmd_io = io;
    attribute->device_name = QStringLiteral("SIMCRAFT");
    // The measure below reads volume at each call, so a test can change the room after SetUp.
    exporter = std::make_unique<ZAVGeneralDataExpoter>(attribute);
    // The room where the export goes is the rig's, not the machine's.
    exporter->SetVolumeMeasure([this](const QString &) { return volume; });
    QObject::connect(exporter.get(), &ZAVDataExporterInterface::PushData,
                     [this](const QJsonObject &event) { events.push_back(event); });
}

void ModuleExportRig::TearDown()
{
    // The exporter goes first, while its link is still open and the rig its callbacks point to is
    // intact.
    exporter.reset();
    io->Close();
    sim.Stop();
    ZAVClock::Install(nullptr);
}

void ModuleExportRig::Device(const QByteArray &config, const std::map<QString, QByteArray> &files,
                             QJsonObject settings)
{
    ASSERT_FALSE(sim.Command({{"cmd", "general"}, {"module", LogHost()}, {"log_export_path", kConfigPath}}).isEmpty());
    // File contents travel as hex because JSON strings cannot hold arbitrary bytes. An entry in
    // files under kConfigPath would replace the configuration.
    QJsonObject served{{kConfigPath, QString::fromLatin1(config.toHex())}};
    for (const auto &f : files)
        served.insert(f.first, QString::fromLatin1(f.second.toHex()));
    settings.insert("cmd", "ftsender");
    settings.insert("module", LogHost());
    settings.insert("files", served);
    ASSERT_FALSE(sim.Command(settings).isEmpty());
}

std::vector<QJsonObject> ModuleExportRig::Run(const std::function<void(Reply)> &start, int maxClockMs)
{
    // Shared with the callback, so an answer arriving after Run has returned still goes to a live
    // vector.
    auto replies = std::make_shared<std::vector<QJsonObject>>();
    start([replies](const QJsonObject &r) { replies->push_back(r); });
    // EXPECT, since ASSERT cannot leave a function that returns a value; without an answer the
    // result is empty, so callers check its size before indexing.
    EXPECT_TRUE(fttest::DriveLink(settler, sim, *io, *clock, [&] { return !replies->empty(); },
                                  [&] { return qint64(sim.ReceivedCount()); }, maxClockMs))
        << "no reply";
    // A second reply would have come by now.
    settler.Settle(sim, *io);
    QCoreApplication::processEvents();
    return *replies;
}

void ModuleExportRig::LoadLists(int moduleOf)
{
    const auto list = Run([&](Reply r) { exporter->GetLogList(QJsonObject{}, r); });
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].value("ERROR").toString(), "success");
    if (moduleOf < 0)
        return;
    const auto modules = Run([&](Reply r) { exporter->GetModuleList(QJsonObject{{"indexe", moduleOf}}, r); });
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(modules[0].value("ERROR").toString(), "success");
}

QJsonArray ModuleExportRig::SenderRequests()
{
    // An empty array can mean no requests or no answer from the simulator.
    return sim.Command({{"cmd", "ftsender_state"}, {"module", LogHost()}}).value("requests").toArray();
}

std::vector<int> ModuleExportRig::DownloadProgress() const
{
    std::vector<int> values;
    for (const QJsonObject &e : events)
        if (e.value("EVENT").toString() == "push_download_progress")
            values.push_back(e.value("VALUE").toObject().value("progress").toInt());
    return values;
}

QString ModuleExportRig::PackPath() const
{
    // Exactly one pack counts: a missing folder, no pack or two packs all give a null string.
    const QStringList packs = QDir(SavePath()).entryList({"*.DAT"}, QDir::Files);
    return packs.size() == 1 ? SavePath() + "/" + packs.front() : QString();
}

} // namespace logexport
