// The fixture of the aircraft journeys: the real service program with ZAVUavService.so in its
// folder, a simulated aircraft on the extra serial port, and the front end on the aircraft's
// upgrade view from the service's own browser. Each journey is what a user does from the front
// end; what the aircraft received is read back from the simulator, what the front end heard from
// the hub.
#pragma once
#include "ServedDeviceJourney.h"
#include "UavServiceRig.h"

#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace uavjourney {

using namespace uavtest;

constexpr char kAircraft[] = "tav";
// The module the aircraft upgrades over the V1 dialogue: its flight controller.
const int kModuleType = 3;
const int kModuleIndex = 6;

inline std::string Text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

inline std::string Text(const QList<QJsonObject> &list)
{
    std::string out;
    for (const QJsonObject &o : list)
        out += Text(o) + "\n";
    return out;
}

inline QByteArray Image(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed + i / 251) & 0xFF);
    return data;
}

// The last frames the aircraft received, for a failure's message.
inline std::string Trace(Aircraft &aircraft, int last = 40)
{
    const QList<QJsonObject> rx = aircraft.Sim().Received();
    std::string out = "aircraft received:";
    for (int i = std::max(0, int(rx.size()) - last); i < rx.size(); ++i) {
        const QJsonObject &f = rx.at(i);
        out += QStringLiteral(" %1/%2%3@%4.%5")
                   .arg(f.value("cmd_set").toInt(), 2, 16, QChar('0'))
                   .arg(f.value("cmd_id").toInt(), 2, 16, QChar('0'))
                   .arg(f.value("ack").toBool() ? "a" : "")
                   .arg(f.value("receiver").toArray().at(0).toInt())
                   .arg(f.value("receiver").toArray().at(1).toInt())
                   .toStdString();
    }
    out += "\nsimulator: " + QJsonDocument(aircraft.Command({{"cmd", "stats"}})).toJson(QJsonDocument::Compact).toStdString();
    for (const QJsonObject &f : rx)
        if (f.value("cmd_id").toInt() == 7) {
            out += "\nfirst 0x07: " + QJsonDocument(f).toJson(QJsonDocument::Compact).toStdString();
            break;
        }
    return out + "\nsimulator errors: " + aircraft.Sim().StdErr().right(3000).toStdString() + "\n";
}

class UavJourneys : public zavtest::ServedDeviceJourney
{
protected:
    // The battery threshold of the product comes from the application folder's config.xml.
    void StartService(const QString &timeZone, int threshold = 50)
    {
        m_service.SetKey(QStringLiteral("uav_supported_aircraft"), QString::fromLatin1(kAircraft));
        ASSERT_TRUE(m_service.WriteAppFile(
            QStringLiteral("config.xml"),
            QStringLiteral("<zav_velmar><product type=\"%1\"><power_threshold>%2</power_threshold></product></zav_velmar>\n")
                .arg(QString::fromLatin1(kAircraft))
                .arg(threshold)
                .toUtf8()));
        QMap<QString, QString> environment{{"TZ", timeZone}};
        if (!m_path.isEmpty())
            environment.insert("PATH", m_path);
        ASSERT_NO_FATAL_FAILURE(StartServiceWith({{QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so")}},
                                                 {}, environment));
        // Discovery starts after the plug-ins are loaded.
        ASSERT_FALSE(m_service.HasLogLine("load ZAVUavService.so failed")) << m_service.Diagnose();
    }

    // Plugs the aircraft and waits for its n-th arrival on the general view.
    QJsonObject Plug(Aircraft &aircraft, QJsonObject identity = QJsonObject())
    {
        identity.insert("name", kAircraft);
        return PlugAndWait(aircraft, identity, {});
    }
    QJsonObject Arrival(int n)
    {
        return Hub().WaitEvent(m_general, QStringLiteral("device_arrival"), n).value("VALUE").toObject();
    }
    // Opens the aircraft's upgrade view; its first frame is the upgrading state.
    int OpenUpgrade(QJsonObject *first = nullptr)
    {
        const int view = m_service.Open(QStringLiteral("/upgrade/") + Key());
        EXPECT_GE(view, 0);
        const QJsonObject status = Hub().WaitEvent(view, QStringLiteral("device_upgrade_status"));
        if (first)
            *first = status;
        return view;
    }
    // A firmware file on the local disk, as the front end names one.
    QString WriteImage(const QByteArray &image)
    {
        const QString path = m_files.path() + QStringLiteral("/fc.bin");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
        return path;
    }
    QJsonObject UpgradePath(int seq, const QString &path) const
    {
        return {{"CMD", "upgrade_path"}, {"SEQ", seq}, {"DEVICE", QString::number(kModuleType)},
                {"DEVICE_INDEX", kModuleIndex}, {"DEVICE_FIRMWARE_TYPE", 0}, {"DEVICE_FIRMWARE_PATH", path}};
    }
    static bool IsStep(const QJsonObject &event, const char *step) { return event.value("UPGRADE_STEP") == step; }
    QList<QJsonObject> Received(Aircraft &aircraft, int type, int index)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &f : aircraft.Sim().Received())
            if (f.value("receiver").toArray() == At(type, index) && !f.value("ack").toBool())
                out << f;
        return out;
    }

    QTemporaryDir m_files;
    // The service's program path, when a test puts programs of its own first on it.
    QString m_path;
};

} // namespace uavjourney
