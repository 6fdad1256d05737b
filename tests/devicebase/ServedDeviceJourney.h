#pragma once
// The fixture of a device plug-in's journeys: the real service program with the plug-ins under
// test in its ZAVServices folder, a simulated device on the extra serial port, and front ends that
// speak the enciphered envelope over real WebSockets from the service's own browser. What the
// device received is read back from the simulator, what the front ends heard from the hub. Each
// plug-in's journeys name their own plug-in files, settings, identities and modules.
#include "JourneyTables.h"
#include "UavServiceRig.h"
#include "ZAVTestUtil.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zavtest {

class ServedDeviceJourney : public ::testing::Test
{
protected:
    using Aircraft = uavtest::Aircraft;
    using FrontEndHub = uavtest::FrontEndHub;
    static constexpr int kWaitMs = uavtest::kWaitMs;

    static std::string Text(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
    static std::string Text(const QList<QJsonObject> &list)
    {
        std::string out;
        for (const QJsonObject &o : list)
            out += Text(o) + "\n";
        return out;
    }
    // size bytes of a seeded generator: the same file on every run.
    static QByteArray Bytes(int size, quint32 seed)
    {
        QRandomGenerator random(seed);
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = char(random.bounded(256));
        return data;
    }

    // Installs the plug-in files (path, name in the folder), starts the service with the settings
    // set so far, waits until discovery runs and the log holds each of loadedLines, then opens the
    // general view.
    void StartServiceWith(const std::vector<std::pair<QString, QString>> &plugins, const QList<QByteArray> &loadedLines,
                          const QMap<QString, QString> &environment = {})
    {
        for (const auto &plugin : plugins)
            ASSERT_TRUE(m_service.InstallPlugin(plugin.first, plugin.second));
        ASSERT_TRUE(m_service.Start(environment)) << m_service.Errors().toStdString();
        ASSERT_TRUE(m_service.WaitLogLine("following the extra serial port")) << m_service.Diagnose();
        for (const QByteArray &line : loadedLines)
            ASSERT_TRUE(m_service.HasLogLine(line)) << line.toStdString() << m_service.Diagnose();
        m_general = m_service.Open(QStringLiteral("/general"));
        ASSERT_GE(m_general, 0);
    }
    void TearDown() override
    {
        if (m_service.Process().state() == QProcess::Running) {
            EXPECT_TRUE(m_service.Stop()) << m_service.Errors().toStdString();
        }
        EXPECT_FALSE(m_service.Errors().contains("ERROR: AddressSanitizer")) << m_service.Errors().toStdString();
    }
    FrontEndHub &Hub() { return m_service.Hub(); }
    QString Key() const { return m_service.DeviceKey(); }

    // Starts the simulated device with this identity and extra simulator arguments and waits for
    // its next arrival on the general view.
    QJsonObject PlugAndWait(Aircraft &device, const QJsonObject &identity, const QStringList &extra)
    {
        EXPECT_TRUE(device.Start(identity, extra));
        return Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), ++m_arrivals).value("VALUE").toObject();
    }
    int Open(const QString &path)
    {
        const int view = m_service.Open(path + "/" + Key());
        EXPECT_GE(view, 0);
        return view;
    }
    // A request and its one answer.
    QJsonObject Ask(int view, const QJsonObject &request, int timeoutMs = kWaitMs)
    {
        Hub().Send(view, request);
        return Hub().WaitReply(view, request.value("SEQ"), 1, timeoutMs);
    }
    // The answers a request got, behind the answer of a later request (barrierCommand), behind
    // which a second answer to the first would have come.
    int Replies(int view, const QJsonValue &seq, const char *barrierCommand)
    {
        const QJsonValue barrier = QStringLiteral("barrier-%1").arg(++m_barriers);
        Ask(view, {{"CMD", barrierCommand}, {"SEQ", barrier}});
        return Hub().Replies(view, seq).size();
    }
    // The requests (no acknowledgements) of a command set and id the device received, to one
    // receiver (any when empty).
    QList<QJsonObject> Received(Aircraft &device, int cmdSet, int cmdId, const QJsonArray &receiver)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : device.Sim().Received())
            if (f.value("cmd_set").toInt() == cmdSet && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool()
                && (receiver.isEmpty() || f.value("receiver").toArray() == receiver))
                out << f;
        return out;
    }

    // The device's "/log" folder served by its log module (type, index) with these files, exported
    // from the page "/controller/q7_ext" (its view in *page) into a new folder: the export answers
    // success, one compressed pack lands there and nothing beside it, and Python's zlib and record
    // reader find it whole (header check, digest), byte for byte the device's files in order.
    void ExportLogsAndReadBack(Aircraft &device, int type, int index,
                               const std::vector<std::pair<QString, QByteArray>> &files, int *page)
    {
        QJsonObject served;
        QJsonArray names;
        for (const auto &f : files) {
            served.insert(f.first, QString::fromLatin1(f.second.toHex()));
            names.append(QString::fromLatin1(f.first.toUtf8().toHex()));
        }
        device.Facts("rclog", type, index, {{"files", served}, {"names_hex", names}});
        QTemporaryDir save;
        ASSERT_TRUE(save.isValid());
        const QString folder = save.path() + "/exported";
        *page = Open("/controller/q7_ext");
        const QJsonObject reply = Ask(*page, {{"CMD", "export_all_data_file"}, {"SEQ", 1}, {"DIR", "RC"}, {"FILE_SAVE", folder}},
                                      3 * kWaitMs);
        EXPECT_EQ(reply, (QJsonObject{{"SEQ", 1}, {"ERROR", "success"}, {"VALUE", QJsonObject{{"error_code", 0}}}}))
            << Text(reply) << m_service.Diagnose();
        EXPECT_EQ(QDir(save.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"exported"});
        const QStringList dats = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        ASSERT_EQ(dats.size(), 1) << dats.join(' ').toStdString();
        EXPECT_TRUE(dats[0].startsWith("EXPORT_FILE_") && dats[0].endsWith(".DAT"));

        QByteArray out, err;
        ASSERT_EQ(zavtest::RunPython("export/archive_reader.py", {"inflate-pack", folder + "/" + dats[0]}, &out, &err), 0)
            << err.toStdString();
        const QJsonArray records = QJsonDocument::fromJson(out).array();
        ASSERT_EQ(records.size(), int(files.size())) << out.toStdString();
        for (int i = 0; i < records.size(); ++i) {
            const QJsonObject r = records.at(i).toObject();
            SCOPED_TRACE(files[size_t(i)].first.toStdString());
            EXPECT_EQ(r.value("name").toString(), files[size_t(i)].first);
            EXPECT_EQ(r.value("length").toInt(), files[size_t(i)].second.size());
            EXPECT_EQ(r.value("md5").toString(),
                      QString::fromLatin1(QCryptographicHash::hash(files[size_t(i)].second, QCryptographicHash::Md5).toHex()));
            EXPECT_TRUE(r.value("check_ok").toBool() && r.value("digest_ok").toBool());
        }
    }

    // The upgrade pages of a module upgrade through the device's reboot and the last progress.
    struct RebootUpgrade
    {
        int page = -1;
        int again = -1;
        int lastProgress = -1;
    };
    // A module (type, index) written over the V1 dialogue from the device's upgrade page, from the
    // file fileName holding image: the device's reboot takes it off the line and back on a new
    // terminal, it arrives again and the upgrade page opened again hears that it upgrades; the
    // upgrade finishes with success and newVersion, progress never goes back, and the module holds
    // the image byte for byte.
    void UpgradeThroughReboot(Aircraft &device, int type, int index, const QByteArray &image, const QString &fileName,
                              const QString &newVersion, RebootUpgrade *run)
    {
        QTemporaryDir files;
        ASSERT_TRUE(files.isValid());
        const QString path = files.path() + "/" + fileName;
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
        }
        const int page = run->page = Open("/upgrade");
        ASSERT_FALSE(Hub().WaitEvent(page, "device_upgrade_status").isEmpty());
        Hub().Send(page, {{"CMD", "upgrade_path"}, {"SEQ", 1}, {"DEVICE", QString::number(type)}, {"DEVICE_INDEX", index},
                          {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", path}});
        ASSERT_TRUE(zavtest::WaitFor([&] { return device.Returns() == 1; }, 3 * kWaitMs)) << m_service.Diagnose();
        ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), ++m_arrivals).isEmpty());
        const int again = run->again = Open("/upgrade");
        const QJsonObject status = Hub().WaitEvent(again, "device_upgrade_status");
        EXPECT_EQ(status.value("IS_DEVICE_UPGRADING"), QJsonValue(true)) << Text(status);
        const QJsonObject finish = Hub().WaitEventWhere(again, "upgrade_step", [](const QJsonObject &e) {
            return e.value("UPGRADE_STEP") == "finish";
        }, 3 * kWaitMs);
        ASSERT_FALSE(finish.isEmpty()) << Text(Hub().Frames(again)) << m_service.Diagnose();
        // The upgrade's answer goes out with its last step event, but on its own page's socket, so
        // the finish seen on one page says nothing of the other: a device status asked of each
        // page comes back behind everything the service sent that page before, the answer too.
        for (int v : {page, again}) {
            Hub().Send(v, {{"CMD", "get_device_status"}, {"SEQ", 90}});
            ASSERT_FALSE(Hub().WaitReply(v, 90).isEmpty());
        }
        EXPECT_EQ(finish.value("UPGRADE_RESULT").toString(), "success") << Text(finish);
        EXPECT_EQ(finish.value("NEW_VERSION").toObject().value("FIRMWARE").toString(), newVersion) << Text(finish);
        int last = -1;
        for (int v : {page, again})
            for (const QJsonObject &e : Hub().Events(v, "upgrade_step"))
                if (e.value("UPGRADE_STEP") == "data_transmission") {
                    EXPECT_GE(e.value("PROGRESS").toInt(), last);
                    last = e.value("PROGRESS").toInt();
                }
        run->lastProgress = last;
        const QJsonObject held = device.Command({{"cmd", "upgrade_image"}, {"module", QJsonArray{type, index}}});
        EXPECT_EQ(QByteArray::fromHex(held.value("hex").toString().toLatin1()), image);
    }

    // The parameter page of a device whose tables were read at its arrival (devsim_fctables.py on
    // the module at receiver): the tables come at once; a float parameter read, written with 12.5
    // (the one write that reaches the module holds the value's four bytes), read back with its new
    // value; a write the module refuses is answered with a failure and leaves the value as it was.
    void EditParameters(Aircraft &device, const QJsonArray &receiver)
    {
        const QString index = TableFrontName(TableParamName(8));
        const int page = Open("/controller/config/user");
        const QJsonObject tables = Hub().WaitEvent(page, QStringLiteral("initial_ready"));
        ASSERT_FALSE(tables.isEmpty()) << Text(Hub().Frames(page)) << m_service.Diagnose();
        EXPECT_TRUE(Text(tables).find(index.toStdString()) != std::string::npos) << Text(tables);
        EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 1}, {"INDEX", index}}),
                  (QJsonObject{{"INDEX", index}, {"VALUE", 1.5}, {"ERROR", "success"}, {"SEQ", 1}}));
        const QJsonObject written = Ask(page, {{"CMD", "write"}, {"SEQ", 2}, {"INDEX", index}, {"VALUE", 12.5}});
        EXPECT_EQ(written, (QJsonObject{{"INDEX", index}, {"VALUE", 12.5}, {"ERROR", "success"}, {"SEQ", 2}})) << Text(written);
        const QList<QJsonObject> writes = Received(device, 3, 0xE3, receiver);
        ASSERT_EQ(writes.size(), 1) << Text(Hub().Frames(page));
        // Table 0, one item, item 8, then the float's four bytes.
        EXPECT_EQ(writes[0].value("payload").toString(), "000001000800" "00004841");
        EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 3}, {"INDEX", index}}).value("VALUE").toDouble(), 12.5);

        device.Command({{"cmd", "fctables"}, {"fault", "error"}, {"command", 0xE3}, {"code", 5}});
        const QJsonObject refused = Ask(page, {{"CMD", "write"}, {"SEQ", 4}, {"INDEX", index}, {"VALUE", 20}});
        EXPECT_EQ(refused.value("ERROR").toString(), "failure") << Text(refused);
        device.Command({{"cmd", "fctables"}, {"fault", ""}});
        EXPECT_EQ(Ask(page, {{"CMD", "read"}, {"SEQ", 5}, {"INDEX", index}}).value("VALUE").toDouble(), 12.5);
        for (int seq = 1; seq <= 5; ++seq)
            EXPECT_EQ(Hub().Replies(page, seq).size(), 1) << seq;
    }

    uavtest::UavService m_service;
    int m_general = -1;
    int m_arrivals = 0;
    int m_barriers = 0;
};

} // namespace zavtest
