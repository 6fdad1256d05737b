#pragma once
// A charging case, hub or station on the far side of a pseudo-terminal (the device simulator with
// the general module, the battery, flight-controller and hub command sets and the "/log" folder)
// behind the real transport and request engine, the charging-case plug-in's object in this
// process, and the process clock held by hand. The 24 device names are the invented ones; other
// settings are set for the test and cleared after it.
#include "CaseNames.h"
#include "ZAVChargingCaseDevice.h"
#include "ZAVChargingCaseDeviceDll.h"
#include "PluginDeviceFixture.h"
#include "ZAVKeyOverrides.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "IProductConfig.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace cctest {

inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

// A product configuration that asks for nothing of its own: no firmware cache, no cache folder, no
// module list (a product the registry does not know asks for both caches).
class PlainConfig : public IProductConfig
{
public:
    PlainConfig(bool useCache = false, bool prepareCache = false)
    {
        RegisterUpgrade.UseFirmwareCache = useCache;
        RegisterUpgrade.PrepareFirmwareCache = prepareCache;
    }
    PlainConfig &WithKind(int kind, const QString &listName)
    {
        RegisterUpgrade.UpgradeKind = kind;
        RegisterUpgrade.VersionListName = listName;
        return *this;
    }
    PlainConfig &WithModules(QList<ModuleDescriptor> modules)
    {
        ModulesFromConfig = true;
        ModuleUpgrade.Modules = std::move(modules);
        return *this;
    }
};

// The answers one request got, in order.
struct Answers
{
    std::shared_ptr<std::vector<QJsonObject>> got = std::make_shared<std::vector<QJsonObject>>();
    std::function<void(const QJsonObject &)> Sink() const
    {
        auto list = got;
        return [list](const QJsonObject &o) { list->push_back(o); };
    }
    size_t size() const { return got->size(); }
    const QJsonObject &at(size_t i) const { return got->at(i); }
};

class CaseDeviceTest : public zavtest::PluginDeviceFixture<ZAVChargingCaseDeviceDll, ZAVChargingCaseDevice>
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A record as identification leaves it: the link, the host endpoint, the device's main module,
    // and a configuration that asks for nothing of its own.
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Record(const QString &deviceName, const QString &key = QStringLiteral("k1"));
    std::shared_ptr<tagDEVICE_ATTRIBUTE> Record(Row row, const QString &key = QStringLiteral("k1"))
    {
        return Record(NameOf(row), key);
    }
    // The device goes off the line: its terminal hangs up and discovery closes the link.
    void VanishLink()
    {
        sim.Vanish();
        ASSERT_TRUE(zavtest::WaitFor([&] { return sim.HungUp(); }, 10000));
        io->Close();
    }
    void SetKey(const char *key, const QString &value) { keys.Set(QString::fromLatin1(key), value.toUtf8()); }

    zavtest::KeyOverrides keys;
};

} // namespace cctest
