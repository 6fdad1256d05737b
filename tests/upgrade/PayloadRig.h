#pragma once
// The rig of the local payload upgrade tests: the device simulator's payload module (general
// command set with scripted register-protocol replies and pushes, the file-transfer receiver) on a
// pseudo-terminal, the upgrade manager in generation 5, and the manual clock.
#include "FtpTestServer.h"
#include "SimUpgradeRig.h"
#include "ZAVKeyStore.h"
#include "ZAVModkitLocalUpgradeMgr.h"
#include "ZAVPayloadLocalFirmUpgrader.h"
#include "ZAVUpgradeMgr.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace payloadrig {

const MODULE_ID kAircraft(3, 6);
const MODULE_ID kPayload(4, 1);

inline QByteArray Bytes(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
    return data;
}

inline QString Hex(const QByteArray &b) { return QString::fromLatin1(b.toHex()); }

// The negotiation reply of the FTP method: code 0, six bytes, the upload path, 70 data bytes.
inline QString FtpNegotiation(int dataBytes = 70)
{
    QByteArray data(dataBytes, '\0');
    const QByteArray path("/upgrade");
    for (int i = 0; i < path.size() && 6 + i < dataBytes; ++i)
        data[6 + i] = path[i];
    return "00" + Hex(data);
}

using upgraderig::PushHex;

// The register-protocol replies of a payload that offers only the general file transfer and
// answers the negotiation with code 0, and the start with startReplies (in turn).
inline QJsonObject TransferReplies(const QJsonArray &startReplies = QJsonArray({"00"}))
{
    return QJsonObject{{"83", QJsonArray({"000200"})}, {"84", QJsonArray({"00"})}, {"85", startReplies}};
}

// md5sum's digest of a file, read back by the tool itself.
inline QString Md5Sum(const QString &path)
{
    QProcess p;
    p.start("md5sum", {path});
    p.waitForFinished(30000);
    return QString::fromLatin1(p.readAllStandardOutput()).section(' ', 0, 0);
}

class PayloadRig : public upgraderig::SimUpgradeRig
{
public:
    PayloadRig() : SimUpgradeRig({"general", "ftreceiver"})
    {
        if (!started)
            return;
        attribute.cmd_io = io;
        attribute.module = kAircraft;
        attribute.device_name = QStringLiteral("test-aircraft");
    }
    ~PayloadRig() override
    {
        mgr.reset();
        ZAVModkitLocalUpgradeMgr::Instance().Reset();
        ZAVModkitLocalUpgradeMgr::Instance().CloseLogFile();
    }

    // The manager in generation 5; probe answers every reachability question (true when unset).
    void Make(int ftpPort = 21)
    {
        ZAVKeyStore::SetOverride("payload_ftp_port", QByteArray::number(ftpPort));
        mgr = std::make_unique<ZAVUpgradeMgr>(attribute);
        QObject::connect(mgr.get(), &ZAVUpgradeMgr::PushData, [this](const QJsonObject &e) { events << e; });
        mgr->SetUpgradeType(UpgradeGeneration::LocalPayload);
        ZAVKeyStore::SetOverride("payload_ftp_port", "21");
        Upgrader()->SetReachProbe([this](const QString &host, std::function<void(bool)> done) {
            probes << host;
            done(reachable_after >= 0 && probes.size() > reachable_after);
        });
    }
    std::shared_ptr<ZAVPayloadLocalFirmUpgrader> Upgrader() const
    {
        return mgr->CurrentUpgrader().As<ZAVPayloadLocalFirmUpgrader>();
    }

    void Payload(QJsonObject facts)
    {
        facts.insert("cmd", "general");
        facts.insert("module", QJsonArray({int(kPayload.type), int(kPayload.index)}));
        sim.Command(facts);
    }

    // The payload takes general file transfers.
    QJsonObject Receiver(QJsonObject settings = QJsonObject())
    {
        settings.insert("cmd", "ftreceiver");
        settings.insert("module", QJsonArray({int(kPayload.type), int(kPayload.index)}));
        return sim.Command(settings);
    }
    QJsonObject ReceiverState()
    {
        return sim.Command({{"cmd", "ftreceiver_state"}, {"module", QJsonArray({int(kPayload.type), int(kPayload.index)})}});
    }

    void Request(const QJsonObject &request)
    {
        mgr->UpgradeFirmPack(kPayload, request, [this](const QJsonObject &r) { replies << r; });
    }

    QList<QJsonObject> Ends() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject &e : events)
            if (e.value("EVENT") == "push_upgrade_firm_pack_status" && e.value("VALUE").toObject().value("step") == 10)
                out << e;
        return out;
    }
    int Count(const char *name) const
    {
        int n = 0;
        for (const QJsonObject &e : events)
            n += e.value("EVENT") == QLatin1String(name);
        return n;
    }

    bool Drive(const std::function<bool()> &done, int maxClockMs = 120000, int stepMs = 250,
               const std::function<bool()> &hold = nullptr)
    {
        return SimUpgradeRig::Drive(done, maxClockMs, stepMs, hold);
    }

    std::string Trace() const
    {
        std::string out = FrameTrace();
        out += "\nevents:";
        for (const QJsonObject &e : events)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        out += "\nreplies:";
        for (const QJsonObject &e : replies)
            out += " " + QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
        return out + "\n";
    }

    QString WriteFirmware(const QString &name, const QByteArray &bytes)
    {
        QFile f(files.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        f.close();
        return f.fileName();
    }

    // Every file the run left under the data folder.
    QStringList DataFiles() const
    {
        QStringList out;
        QDirIterator it(data.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(data.path()).relativeFilePath(it.next());
        return out;
    }

    QTemporaryDir files;
    tagDEVICE_ATTRIBUTE attribute;
    std::unique_ptr<ZAVUpgradeMgr> mgr;
    QList<QJsonObject> events;
    QList<QJsonObject> replies;
    QStringList probes;
    int reachable_after = 0; // probes answered false before the first true; -1: never
};

// Transfer progress, then upgrade progress, never go back.
inline void ExpectRisingProgress(const QList<QJsonObject> &events)
{
    int step = 0;
    int last = -1;
    for (const QJsonObject &e : events) {
        if (e.value("EVENT") != "push_upgrade_firm_pack_status")
            continue;
        const QJsonObject v = e.value("VALUE").toObject();
        const int s = v.value("step").toInt();
        if (s == 10)
            continue;
        if (s != step) {
            EXPECT_GT(s, step);
            step = s;
            last = -1;
        }
        EXPECT_GE(v.value("progress").toInt(), last) << QJsonDocument(e).toJson().toStdString();
        last = v.value("progress").toInt();
    }
}

} // namespace payloadrig
