// The built plug-in file as the service's host binds it: its two exports, the supported-products
// text of its seven products (and the ones a deployment adds), and the host's scan of a plug-in
// folder that holds it beside the other plug-ins.
#include "CaseNames.h"
#include "LogRecords.h"
#include "PluginFileFixture.h"
#include "ZAVDeviceDll.h"
#include "ZAVDeviceMgr.h"
#include "ZAVKeyOverrides.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace cctest;

namespace {

class CaseServiceTest : public zavtest::PluginFileFixture
{
protected:
    void SetUp() override
    {
        // Lines written before the log's reader is up would not be seen.
        ZAVLogger::CreateDebugger();
        SetInventedNames(keys);
        LoadPlugin(QStringLiteral(ZAV_CC_PLUGIN));
    }

    zavtest::KeyOverrides keys;
};

QStringList Entries(const QByteArray &text)
{
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(text).object().value("PRODUCT_LIST").toArray()) {
        const QJsonObject p = v.toObject();
        EXPECT_EQ(p.keys(), (QStringList{"DEVICE", "TYPE", "VERSION"}));
        out << QStringLiteral("%1/%2/%3").arg(p.value("TYPE").toString(), p.value("DEVICE").toString(),
                                              p.value("VERSION").toString());
    }
    return out;
}

} // namespace

// The seven products the host routes here, any version, by device name as text; the same compact
// text on every call, never the debug-only mark; the entries a deployment adds join them, and a row
// without a name is left out.
TEST_F(CaseServiceTest, SupportedProductsText)
{
    const QByteArray first(getInfo());
    const QByteArray second(getInfo());
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.contains("DEBUG_ONLY"));
    EXPECT_EQ(QJsonDocument::fromJson(first).toJson(QJsonDocument::Compact), first);
    EXPECT_EQ(Entries(first), (QStringList{"Xu/cckw70/X.X.X.X", "Voltra/ccky100/X.X.X.X", "Center_board/ccky107/X.X.X.X",
                                           "Center_board/ccky114/X.X.X.X", "Center_board/ccky121/X.X.X.X",
                                           "Center_board/ccky128/X.X.X.X", "Center_board/ccug1000/X.X.X.X"}));

    keys.Set("cc_supported_products", "Center_board:cchuba| Xu : aa-first |no-type|:no-name");
    ZAVKeyStore::SetOverride(QString::fromLatin1(ZAVChargingCaseProducts::SettingKey(Row::Ug1000)), QByteArray());
    EXPECT_EQ(Entries(QByteArray(getInfo())),
              (QStringList{"Xu/aa-first/X.X.X.X", "Center_board/cchuba/X.X.X.X", "Xu/cckw70/X.X.X.X",
                           "Voltra/ccky100/X.X.X.X", "Center_board/ccky107/X.X.X.X", "Center_board/ccky114/X.X.X.X",
                           "Center_board/ccky121/X.X.X.X", "Center_board/ccky128/X.X.X.X"}));
}

// Each call makes a new plug-in object, which offers the three pages of every device.
TEST_F(CaseServiceTest, EveryCallMakesAnObject)
{
    std::unique_ptr<ZAVDeviceDll> a(getInst());
    std::unique_ptr<ZAVDeviceDll> b(getInst());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    tagDEVICE_ATTRIBUTE record;
    EXPECT_EQ(b->GetHandlerCreators(record).size(), 3);
}

// The host loads it from its ZAVServices folder beside the other plug-ins and files its products.
TEST_F(CaseServiceTest, HostLoadsThePluginBesideTheOthers)
{
    QTemporaryDir app;
    ASSERT_TRUE(app.isValid());
    ASSERT_TRUE(zavtest::InstallPlugins(app.path(), {{QStringLiteral(ZAV_CC_PLUGIN), "ZAVChargingCaseService.so"},
                                                     {QStringLiteral(ZAV_RC_PLUGIN), "ZAVRcService.so"}}));
    ZAVDeviceMgr host(zavtest::HostOptions(app.path()));
    EXPECT_TRUE(zavtest::HasLogLine("DLL : ZAVChargingCaseService.so loaded"));
    EXPECT_TRUE(zavtest::HasLogLine("DLL : ZAVRcService.so loaded"));
    EXPECT_TRUE(zavtest::HasLogLine("ZAVChargingCaseService.so : Voltra|ccky100|X.X.X.X"));
    EXPECT_TRUE(zavtest::HasLogLine("ZAVChargingCaseService.so : Center_board|ccug1000|X.X.X.X"));
}
