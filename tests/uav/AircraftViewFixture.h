#pragma once
// The aircraft's views on the routes of the plug-in's path table, behind the service's WebSocket
// server, with front ends in other processes (ws_client.py) and the real managers of the device
// object against the simulator: the flight controller with its described tables (fc, fctables),
// its simulation (simulator) and the ADS-B receiver (adsb). The tables' template and name map are
// fixtures of the test's own, enciphered with the test keys in a folder the name map is pointed at.
#include "UavViewFixture.h"

#include "ZAVAes.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVKeyStore.h"
#include "ZAVParamNameMap.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace uavtest {

// The template's renames: the default wind parameters are floats of the simulated controller.
inline const QStringList kViewTemplate = {
    "0 p0001_uint16_t height_limit",
    "0 p0008_float default_wind_speed_x",
    "0 p0018_float default_wind_speed_y",
    "0 p0028_float default_wind_speed_z",
    "1 rec0 attitude count uint16_t",
    "1 rec0 attitude roll int16_t",
    "1 rec0 attitude pitch float",
    "2 cmd1 calibrate",
};

// The front end's name of a table name.
inline QString FrontName(const QString &name)
{
    return ZAVParamNameMap::HashOf("k_" + name, ZAVKeyStore::Key("param_map_salt"),
                                   QString::fromUtf8(ZAVKeyStore::Key("param_map_prefix")));
}

inline QStringList Names(const QJsonObject &reply)
{
    QStringList names;
    for (const QJsonValue &name : reply.value("EXIST_COMMANDS").toArray())
        names << name.toString();
    return names;
}

class AircraftViewTest : public UavViewTest
{
protected:
    void SetUp() override
    {
        simArguments << "--handlers" << "fc" << "--handlers" << "fctables" << "--handlers" << "simulator"
                     << "--handlers" << "adsb";
        ASSERT_TRUE(tables.isValid());
        // Before any device: its table manager loads the name map when it is made.
        WriteTables();
        ZAVKeyStore::SetOverride("param_table_folder", tables.path().toUtf8());
        UavViewTest::SetUp();
    }
    void TearDown() override
    {
        // The aircraft goes first; then the clock runs out what it left pending on the link. A
        // pending request holds its callbacks, and a table read's callbacks hold the tables and
        // so the link: only their end lets the link go (the engine's own timer ends them in the
        // service; here the clock is the test's).
        fronts.clear();
        server.reset();
        dll.reset();
        if (io && clock)
            RunOut();
        UavViewTest::TearDown();
        ZAVKeyStore::SetOverride("param_table_folder", QByteArray());
        ZAVParamNameMap::Instance().Load();
    }

    // The aircraft arrives and its tables are read (every test waits for it: a read still on its
    // way when the test ends holds the link).
    std::shared_ptr<tagDEVICE_ATTRIBUTE> ConnectRead(const QString &name = QStringLiteral("other"))
    {
        const auto record = Connect(false, name);
        EXPECT_TRUE(Until([&] { return Device() && Device()->table_mgr && Device()->table_mgr->IsReady(); }))
            << "the tables were not read";
        return record;
    }
    // A request and its first answer, the clock moved (and the device heard) until it came.
    QJsonObject Ask(FrontEnd &front, const QJsonObject &request, int maxClockMs = 120000)
    {
        front.Request(request);
        const QJsonValue seq = request.value("SEQ");
        EXPECT_TRUE(Until([&] { return !front.Replies(seq).empty(); }, maxClockMs)) << Text(request);
        const std::vector<QJsonObject> replies = front.Replies(seq);
        return replies.empty() ? QJsonObject() : replies.front();
    }
    // The requests the simulated device has received of one command, to one module.
    QList<QJsonObject> Frames(int cmdSet, int cmdId, const QJsonArray &receiver = QJsonArray()) const
    {
        return Requests(cmdSet, cmdId, receiver);
    }
    // The events of one name a front end has received, in order.
    static QList<QJsonObject> EventsOf(const FrontEnd &front, const QString &name)
    {
        QList<QJsonObject> out;
        for (const QJsonObject &line : front.Texts()) {
            const QJsonObject json = line.value("json").toObject();
            if (json.value("EVENT") == name)
                out << json;
        }
        return out;
    }
    static std::string Text(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }
    // The simulated controller's table model.
    QJsonObject TableModel(const QJsonObject &fields = QJsonObject())
    {
        QJsonObject cmd = fields;
        cmd.insert("cmd", "fctables");
        return sim.Command(cmd).value("model").toObject();
    }

    QTemporaryDir tables;

private:
    static void WriteEnciphered(const QString &path, const QByteArray &plain, const char *key)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(AesContextEncryptWithTextKey(plain, QString::fromUtf8(ZAVKeyStore::Key(key))));
    }
    void WriteTables()
    {
        static const char *const kTypes[] = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
                                             "int16_t", "int32_t", "int64_t", "float", "double"};
        QStringList names{"height_limit", "default_wind_speed_x", "default_wind_speed_y", "default_wind_speed_z",
                          "attitude", "count", "roll", "pitch", "calibrate"};
        for (int i = 0; i < 30; ++i)
            names << QStringLiteral("p%1_%2").arg(i, 4, 10, QChar('0')).arg(kTypes[i % 10]);
        QJsonObject map;
        for (const QString &n : names)
            map.insert("k_" + n, QJsonObject{{"old_alias", n}, {"limit_level", 0}});
        WriteEnciphered(tables.filePath("map.json"), QJsonDocument(map).toJson(), "param_map_key");
        const QByteArray lines = kViewTemplate.join('\n').toUtf8() + "\n";
        for (const char *name : {"Template.cfg", "Template v3.2.7.0.cfg", "Template v3.2.14.0.cfg"})
            WriteEnciphered(tables.filePath(QString::fromLatin1(name)), lines, "table_template_key");
    }
};

} // namespace uavtest
