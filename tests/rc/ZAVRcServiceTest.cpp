// The built plug-in file as the service's host binds it: its two exports, the supported-products
// text, and the host's scan of a plug-in folder that holds it beside the aircraft plug-in.
#include "DEV_DESC.h"
#include "ZAVDeviceDll.h"
#include "ZAVDeviceMgr.h"
#include "ZAVKeyOverrides.h"
#include "ZAVKeyStore.h"
#include "LogRecords.h"
#include "PluginFileFixture.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class RcServiceTest : public zavtest::PluginFileFixture
{
protected:
    void SetUp() override
    {
        // Lines written before the log's reader is up would not be seen.
        ZAVLogger::CreateDebugger();
        LoadPlugin(QStringLiteral(ZAV_RC_PLUGIN));
    }

    zavtest::KeyOverrides keys;
};

QStringList Entries(const QByteArray &text)
{
    QStringList out;
    for (const QJsonValue &v : QJsonDocument::fromJson(text).object().value("PRODUCT_LIST").toArray()) {
        const QJsonObject p = v.toObject();
        out << QStringLiteral("%1/%2/%3").arg(p.value("TYPE").toString(), p.value("DEVICE").toString(),
                                              p.value("VERSION").toString());
    }
    return out;
}

} // namespace

// The registry's remote controllers and the listed ones, every version, by device name (as text);
// the same text on every call, compact, never the debug-only mark.
TEST_F(RcServiceTest, SupportedProductsText)
{
    keys.Set("rc_supported_products", "rc-zulu|rc-alpha|rc-10|rc-9");
    const QByteArray first(getInfo());
    const QByteArray second(getInfo());
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.contains("DEBUG_ONLY"));
    EXPECT_EQ(QJsonDocument::fromJson(first).toJson(QJsonDocument::Compact), first);
    const QStringList entries = Entries(first);
    QStringList listed;
    for (const QString &e : entries)
        if (e.startsWith("Rc/rc-"))
            listed << e;
    EXPECT_EQ(listed, (QStringList{"Rc/rc-10/X.X.X.X", "Rc/rc-9/X.X.X.X", "Rc/rc-alpha/X.X.X.X", "Rc/rc-zulu/X.X.X.X"}));
    QStringList sorted = entries;
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return a.section('/', 1, 1) < b.section('/', 1, 1);
    });
    EXPECT_EQ(entries, sorted);
    // The registry's remote controller, when its name is set.
    const QString registered = QString::fromUtf8(ZAVKeyStore::Key("product_name_jk142"));
    if (!registered.isEmpty()) {
        EXPECT_TRUE(entries.contains("Rc/" + registered + "/X.X.X.X")) << entries.join(' ').toStdString();
    }

    keys.Set("rc_supported_products", "|");
    for (const QString &e : Entries(QByteArray(getInfo())))
        EXPECT_FALSE(e.startsWith("Rc/rc-"));
}

// Each call makes a new plug-in object with the six paths.
TEST_F(RcServiceTest, EveryCallMakesAnObject)
{
    std::unique_ptr<ZAVDeviceDll> a(getInst());
    std::unique_ptr<ZAVDeviceDll> b(getInst());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    tagDEVICE_ATTRIBUTE record;
    EXPECT_EQ(b->GetHandlerCreators(record).size(), 6);
}

// The host loads both plug-ins from its ZAVServices folder and files the controllers' products
// under "Rc".
TEST_F(RcServiceTest, HostLoadsBothPlugins)
{
    keys.Set("rc_supported_products", "rc-bound");
    QTemporaryDir app;
    ASSERT_TRUE(app.isValid());
    ASSERT_TRUE(zavtest::InstallPlugins(app.path(), {{QStringLiteral(ZAV_RC_PLUGIN), "ZAVRcService.so"},
                                                     {QStringLiteral(ZAV_UAV_PLUGIN), "ZAVUavService.so"}}));
    ZAVDeviceMgr host(zavtest::HostOptions(app.path()));
    EXPECT_TRUE(zavtest::HasLogLine("DLL : ZAVRcService.so loaded"));
    EXPECT_TRUE(zavtest::HasLogLine("DLL : ZAVUavService.so loaded"));
    EXPECT_TRUE(zavtest::HasLogLine("ZAVRcService.so : Rc|rc-bound|X.X.X.X"));
}
