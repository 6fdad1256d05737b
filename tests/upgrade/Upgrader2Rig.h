#pragma once
// The rig of the second-generation upgrader tests: the device simulator's upgrading module and
// general-file-transfer receiver on a pseudo-terminal, an agent whose pack is ready, and an owner
// whose events can also reach a real front end (ws_client.py). Every wait runs on the manual clock.
#include "SimUpgradeRig.h"
#include "UpgradeFrontEnd.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmUpgrader2.h"
#include "ZAVLifeToken.h"
#include "ZAVTestUtil.h"
#include "ZAVV1CmdPacker.h"

#include <QCoreApplication>

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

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

class Rig : public upgraderig::SimUpgradeRig
{
public:
    explicit Rig(const QString &product) : SimUpgradeRig({"upgrade", "ftreceiver"})
    {
        if (!started)
            return;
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
    ~Rig() override { upgrader.reset(); }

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

    QList<QJsonObject> Finishes() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : owner.events)
            if (e.value("EVENT") == "upgrade_package_finish" ||
                (e.value("EVENT") == "push_upgrade_firm_pack_status" && e.value("VALUE").toObject().value("step") == 10))
                out << e;
        return out;
    }

    std::string Trace() const
    {
        std::string out = FrameTrace();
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

    bool Drive(const std::function<bool()> &done, int maxClockMs, int stepMs = 200,
               const std::function<bool()> &hold = nullptr)
    {
        return SimUpgradeRig::Drive(done, maxClockMs, stepMs, hold);
    }

    // Until the device has nothing more on its way to the host (every push it scheduled has been
    // sent) and the host has handled all it sent, and the host has fallen silent. The clock stays
    // where it is.
    void Quiesce()
    {
        ASSERT_TRUE(io->IsOpen() && !sim.HungUp()) << Trace();
        settler_.Settle(sim, *io, false);
    }

    FrontEndOwner owner;
    std::shared_ptr<ReadyAgent> agent;
    std::shared_ptr<ZAVFirmUpgrader2> upgrader;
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

using upgraderig::PushHex;

} // namespace upg2
