// The worked example of a deployment's settings (config/example-deployment.ini), as a user copies
// it: every key it sets is one the installed defaults hold, and the real service started with its
// lines (the tables folder pointed at the test's own data) serves one device of each family, each
// through one journey from the front end: the aircraft's parameters edited, the controller's logs
// exported and read back by Python's readers, the station's battery read out.
#include "ServedDeviceJourney.h"

#include "ZAVTestUtil.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString ExampleFile()
{
    return zavtest::SourceDir() + QStringLiteral("/../config/example-deployment.ini");
}

// The example's [keys] lines.
QMap<QString, QString> ExampleKeys()
{
    QSettings file(ExampleFile(), QSettings::IniFormat);
    file.setIniCodec("UTF-8");
    file.beginGroup(QStringLiteral("keys"));
    QMap<QString, QString> keys;
    for (const QString &name : file.childKeys())
        keys.insert(name, file.value(name).toString());
    return keys;
}

class DeploymentExample : public zavtest::ServedDeviceJourney
{
protected:
    void StartWithTheExample()
    {
        const QMap<QString, QString> keys = ExampleKeys();
        ASSERT_FALSE(keys.isEmpty()) << ExampleFile().toStdString();
        for (auto it = keys.constBegin(); it != keys.constEnd(); ++it)
            m_service.SetKey(it.key(), it.value());
        ASSERT_TRUE(m_tables.isValid() && zavtest::WriteTableData(m_tables.path()));
        m_service.SetKey(QStringLiteral("param_table_folder"), m_tables.path());
        StartServiceWith({{QStringLiteral(ZAV_UAV_PLUGIN), QStringLiteral("ZAVUavService.so")},
                          {QStringLiteral(ZAV_RC_PLUGIN), QStringLiteral("ZAVRcService.so")},
                          {QStringLiteral(ZAV_CC_PLUGIN), QStringLiteral("ZAVChargingCaseService.so")}},
                         {"ZAVUavService.so : Uav|kestrel|X.X.X.X", "ZAVRcService.so : Rc|kestrel_rc|X.X.X.X",
                          "ZAVChargingCaseService.so : Center_board|nestbox|X.X.X.X"});
    }
    QJsonObject Plug(Aircraft &device, const char *kind, const QStringList &handlers)
    {
        QStringList extra;
        for (const QString &h : handlers)
            extra << "--handlers" << h;
        return PlugAndWait(device, {{"name", kind == QLatin1String("cb") ? "nestbox" : "kestrel"}, {"kind", kind}}, extra);
    }
    void Unplug(Aircraft &device)
    {
        device.Unplug();
        ASSERT_FALSE(Hub().WaitEvent(m_general, QStringLiteral("device_removal"), ++m_removals).isEmpty())
            << m_service.Diagnose();
    }

    QTemporaryDir m_tables;
    int m_removals = 0;
};

} // namespace

// A key of the example that the installed defaults do not hold would be a setting no code reads.
TEST(DeploymentExampleKeys, EveryKeyIsOneTheInstalledDefaultsHold)
{
    QSettings shipped(zavtest::SourceDir() + QStringLiteral("/../config/defaultkeys.ini"), QSettings::IniFormat);
    const QMap<QString, QString> keys = ExampleKeys();
    EXPECT_GE(keys.size(), 6);
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        EXPECT_TRUE(shipped.contains("keys/" + it.key())) << it.key().toStdString();
        // The defaults leave the deployment's lists empty.
        EXPECT_TRUE(shipped.value("keys/" + it.key()).toString().isEmpty()) << it.key().toStdString();
    }
}

TEST_F(DeploymentExample, OneJourneyPerFamily)
{
    StartWithTheExample();
    {
        SCOPED_TRACE("aircraft");
        Aircraft aircraft(m_service.Link());
        const QJsonObject arrival = Plug(aircraft, "uav", {"fctables"});
        ASSERT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Uav") << Text(arrival) << m_service.Diagnose();
        ASSERT_TRUE(m_service.WaitLogLine("dyn_mgr read, TIME")) << m_service.Diagnose();
        ASSERT_NO_FATAL_FAILURE(EditParameters(aircraft, QJsonArray{3, 0}));
        ASSERT_NO_FATAL_FAILURE(Unplug(aircraft));
    }
    {
        SCOPED_TRACE("controller");
        Aircraft controller(m_service.Link());
        const QJsonObject arrival = Plug(controller, "rc", {"rclog"});
        ASSERT_EQ(arrival.value("DEVICE_TYPE").toString(), "kestrel_rc") << Text(arrival) << m_service.Diagnose();
        int page = -1;
        ASSERT_NO_FATAL_FAILURE(ExportLogsAndReadBack(
            controller, 14, 0, {{"rc_0001.log", Bytes(40000, 1)}, {"boot.txt", Bytes(600, 2)}}, &page));
        ASSERT_NO_FATAL_FAILURE(Unplug(controller));
    }
    {
        SCOPED_TRACE("station");
        Aircraft station(m_service.Link());
        const QJsonObject arrival = Plug(station, "cb", {});
        ASSERT_EQ(arrival.value("PRODUCT_TYPE").toString(), "Center_board") << Text(arrival) << m_service.Diagnose();
        const int page = Open("/controller/paramshow");
        const QJsonObject battery = Ask(page, {{"CMD", "GetDynamicBatteryInfo"}, {"SEQ", 1}});
        EXPECT_EQ(battery.value("ERROR").toString(), "SUCCESS") << Text(battery);
        EXPECT_EQ(battery.value("VALUE").toObject().value("soc").toInt(), 80) << Text(battery);
    }
}
