/*
 * Puts plug-in files where a test wants them, reads their counters, and plays identification in
 * two steps: Identify only queues a request, and a later Report with its index completes it
 * synchronously.
 */
#include "DiscoveryTestSupport.h"

#include "LogRecords.h"
#include "ZAVCmdIo.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <QDir>
#include <QFile>
#include <QLibrary>

#include <gtest/gtest.h>

namespace discoverytest {

void InstallPlugins(const QString &appDir, const QStringList &variants)
{
    const QString folder = appDir + "/ZAVServices";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &variant : variants) {
        const QString name = "ZAVTest" + variant + ".so";
        // QFile::copy does not overwrite, so a variant already in the folder fails here; the
        // assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZAV_TEST_PLUGIN_DIR) + "/" + name, folder + "/" + name)) << name.toStdString();
    }
}

TestPluginStats *Stats(const QString &pluginPath)
{
    // Resolving through a library that is already loaded gives that very copy.
    QLibrary library(pluginPath);
    if (!library.isLoaded() && !library.load())
        return nullptr;
    using StatsFn = TestPluginStats *(*)();
    // The local QLibrary does not unload the file when destroyed, so the returned pointer stays
    // usable.
    auto fn = reinterpret_cast<StatsFn>(library.resolve("TestPluginStatistics"));
    return fn ? fn() : nullptr;
}

void ScriptedIdentifier::Identify(const DEV_DESC &desc, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    // The link state is sampled now; a null attribute or cmd_io counts as closed.
    requests.push_back({desc, attribute, attribute && attribute->cmd_io && attribute->cmd_io->IsOpen()});
}

void ScriptedIdentifier::Report(size_t i, bool success, const QString &productType, const QString &deviceName,
                                uint32_t version, uint8_t versionFormat)
{
    ASSERT_LT(i, requests.size());
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute = requests[i].attribute;
    // A failure leaves the attribute untouched but still reaches the callback.
    if (success) {
        attribute->product_type = productType;
        attribute->device_name = deviceName;
        attribute->version.FromNumber(version, versionFormat);
        attribute->sn = "SN-" + deviceName;
    }
    if (m_callback)
        m_callback(success, attribute);
}

} // namespace discoverytest
