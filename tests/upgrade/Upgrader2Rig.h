#pragma once
// The rig of the second-generation upgrader tests: the device simulator's upgrading module and
// general-file-transfer receiver on a pseudo-terminal, an agent whose pack is ready, and an owner
// whose events can also reach a real front end (ws_client.py). Every wait runs on the manual clock.
#include "SerialIo.h"
#include "SimLinkSettler.h"
#include "UpgradeFrontEnd.h"
#include "WebAnswers.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace upg2 {

const MODULE_ID kModule(1, 0);
const QString kVersion = QStringLiteral("01.02.0300");

// An agent whose pack is already downloaded: it answers the firmware request at once.
class ReadyAgent : public ZAVFirmServiceAgent2
{
public:
    using ZAVFirmServiceAgent2::ZAVFirmServiceAgent2;
    void GetFirmwareData(const QString &, Reply callback) override { callback(ok, answer); }
    bool ok = true;
    QJsonObject answer;
};

inline QByteArray Bytes(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 13 + seed + i / 97) & 0xFF);
    return data;
}

class Rig
{
public:
    explicit Rig(const QString &product)
    {
        qputenv("XDG_DATA_HOME", data.path().toUtf8());
        Communication::SerialIo::SetOpenDelayMs(0);
        clock = std::make_shared<ZAVManualClock>();
        ZAVClock::Install(clock);
        started = sim.Start({"--handlers", "upgrade", "--handlers", "ftreceiver"}) && SimLinkSettler::Arm(sim);
        if (!started)
            return;
        io = std::make_shared<ZAVCmdIo>();
        started = io->Open(sim.PtyPath(), 115200);
        owner.attribute.cmd_io = io;
        owner.attribute.module = kModule;
        owner.attribute.device_name = product;
        owner.attribute.version.text = QStringLiteral("01.00.0000");
        agent = std::make_shared<ReadyAgent>(&owner);
        tagFIRM_PACK_CFG_INFO2 pack;
        pack.version.text = kVersion;
        pack.cfg_data = QByteArray("<cfg>signed configuration</cfg>");
        pack.firm_files.push_back({Bytes(3000, 1), kModule, "ac", "fc_app.bin", false});
        pack.firm_files.push_back({Bytes(1500, 2), MODULE_ID(9, 0), "rc", "rc_app.bin", false});
        pack.firm_files.push_back({Bytes(700, 3), MODULE_ID(8, 0), "ac", "gimbal.bin", false});
        agent->cfg_info_list_.push_back(pack);
        owner.agent = agent;
    }
    ~Rig()
    {
        upgrader.reset();
        if (io)
            io->Close();
        sim.Stop();
        ZAVClock::Install(nullptr);
    }

    void Make(const std::function<void(bool, std::function<void(bool)>)> &probe = nullptr)
    {
        upgrader = std::make_shared<ZAVFirmUpgrader2>(&owner);
        upgrader->SetReachProbe([probe](const QString &host, std::function<void(bool)> done) {
            EXPECT_EQ(host, QStringLiteral("127.0.0.1")); // the configured host, never the reported one
            if (probe)
                probe(true, done);
            else
                done(true);
        });
    }

    QJsonObject Facts(QJsonObject facts)
    {
        facts.insert("cmd", "upgrade");
        facts.insert("module", QJsonArray({int(kModule.type), int(kModule.index)}));
        return sim.Command(facts).value("module").toObject();
    }

    QList<QJsonObject> Frames(int cmdId) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : sim.Received())
            if (f.value("cmd_set").toInt() == 0 && f.value("cmd_id").toInt() == cmdId && !f.value("ack").toBool())
                out << f;
        return out;
    }

    QList<QJsonObject> Finishes() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : owner.events)
            if (e.value("EVENT") == "upgrade_package_finish" ||
                (e.value("EVENT") == "push_upgrade_firm_pack_status" && e.value("VALUE").toObject().value("step") == 10))
                out << e;
        return out;
    }

    // Lets the device answer in real time; moves the clock only while nothing happens.
    std::string Trace() const
    {
        std::string out = "frames:";
        for (const QJsonObject &f : sim.Received())
            out += " " + std::to_string(f.value("cmd_id").toInt()) + (f.value("ack").toBool() ? "a" : "");
        out += "\nevents:";
        for (const QJsonObject &e : owner.events)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        return out + "\n";
    }

    // Sends a frame from the module to the host as the device would, to the endpoint that sent
    // the module its last request.
    void PushFromDevice(int cmdId, const QByteArray &payload)
    {
        const QList<QJsonObject> requests = sim.Received();
        QJsonArray host({0, 0});
        for (const QJsonObject &f : requests)
            if (!f.value("ack").toBool())
                host = f.value("sender").toArray();
        static int seq = 50000;
        sim.Send(QJsonObject{{"version", 1}, {"sender", QJsonArray({int(kModule.type), int(kModule.index)})},
                             {"receiver", host}, {"seq", seq++}, {"cmd_set", 0}, {"cmd_id", cmdId},
                             {"ack", false}, {"ack_type", 0}, {"payload", QString::fromLatin1(payload.toHex())}});
    }

    // Moves the clock only once the link has settled (see SimLinkSettler): a loaded machine
    // sees no time-out the device did not cause.
    bool Drive(const std::function<bool()> &done, int maxClockMs, int stepMs = 200)
    {
        return settler_.Drive(sim, *io, *clock, done, maxClockMs, stepMs, upgradetest::AwaitWebAnswers);
    }

    // Until the device has nothing more on its way to the host (every push it scheduled has been
    // sent) and the host has handled all it sent, and the host has fallen silent. The clock stays
    // where it is.
    void Quiesce()
    {
        ASSERT_TRUE(io->IsOpen() && !sim.HungUp()) << Trace();
        settler_.Settle(sim, *io, false);
    }

    QTemporaryDir data;
    bool started = false;
    std::shared_ptr<ZAVManualClock> clock;
    ZAVDevSim sim;
    std::shared_ptr<ZAVCmdIo> io;
    FrontEndOwner owner;
    std::shared_ptr<ReadyAgent> agent;
    std::shared_ptr<ZAVFirmUpgrader2> upgrader;

private:
    SimLinkSettler settler_;
};

// GNU tar's listing of an archive: member names with their sizes.
inline QStringList TarMembers(const QString &path)
{
    QProcess tar;
    tar.start("tar", {"--list", "--verbose", "--file", path});
    tar.waitForFinished(20000);
    QStringList out;
    for (const QString &line : QString::fromUtf8(tar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ', Qt::SkipEmptyParts);
        if (f.size() >= 6)
            out << f.last() + ":" + f.at(2);
    }
    return out;
}

inline QString PushHex(std::initializer_list<int> bytes)
{
    QByteArray b;
    for (int v : bytes)
        b.append(static_cast<char>(v));
    return QString::fromLatin1(b.toHex());
}

} // namespace upg2
