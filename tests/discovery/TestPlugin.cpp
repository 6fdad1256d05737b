// A device plug-in for the host's tests, built in several variants (ZAV_TEST_PLUGIN_VARIANT):
// a complete one, one that serves the same products under other versions, one that lacks
// GetDeviceDllInst, and one marked "DEBUG_ONLY". Each keeps counters that the tests read through
// TestPluginStatistics, an export of its own.
#include "TestPluginStats.h"
#include "ZAVDevice.h"
#include "ZAVDeviceDll.h"
#include "ZAVWebSocketHandler.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#define ZAV_TEST_FULL 1
#define ZAV_TEST_WILD 2
#define ZAV_TEST_NO_EXPORT 3
#define ZAV_TEST_DEBUG_ONLY 4

namespace {

TestPluginStats g_stats;

class TestDevice : public ZAVDevice
{
public:
    explicit TestDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : ZAVDevice(std::move(attribute))
    {
        ++g_stats.devicesMade;
    }
    ~TestDevice() override { ++g_stats.devicesDestroyed; }
    void Init() override { ++g_stats.inits; }
    void UnInit() override { ++g_stats.uninits; }
};

// Answers "whoami" with the key of the device its route ends in, as the plug-ins' own views find
// their device.
class TestView : public ZAVWebSocketHandler
{
public:
    TestView(QWebSocket *socket, QObject *parent, ZAVDeviceDll *dll) : ZAVWebSocketHandler(socket, parent)
    {
        ++g_stats.viewsMade;
        SetWebCmdHandler(QStringLiteral("whoami"), [this, dll](const QJsonObject &request) {
            const std::shared_ptr<ZAVDevice> device = dll->GetDevice(Socket());
            QJsonObject reply{{"SEQ", request.value("SEQ")}, {"ERROR", device ? "SUCCESS" : "FAILURE"}};
            if (device)
                reply.insert("VALUE", QJsonObject{{"FILE", device->Attribute().device_key},
                                                  {"PLUGIN", QStringLiteral(ZAV_TEST_PLUGIN_NAME)}});
            WriteWebJSON(reply);
        });
    }
};

class TestDeviceDll : public ZAVDeviceDll
{
public:
    explicit TestDeviceDll(QObject *parent) : ZAVDeviceDll(parent) { ++g_stats.objectsMade; }
    ~TestDeviceDll() override { ++g_stats.objectsDestroyed; }

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override
    {
        ++g_stats.arrivals;
        g_stats.lastArrivalName = attribute->device_name;
        g_stats.lastArrivalFile = attribute->file_name;
        g_stats.lastArrivalKey = attribute->device_key;
        if (attribute->disk_mode)
            return; // a disk gets no device object
        if (!m_deviceList.count(attribute->device_key))
            m_deviceList[attribute->device_key] = std::make_shared<TestDevice>(attribute);
        ZAVDeviceDll::DeviceArrival(attribute);
    }
    void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override
    {
        ++g_stats.removals;
        if (attribute->disk_mode)
            return;
        ZAVDeviceDll::DeviceRemoved(attribute);
    }
    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &) override
    {
        if (m_handlerCreators.isEmpty()) {
            const WebSocketHandlerCreator make = [this](QWebSocket *socket, QObject *parent) {
                return std::unique_ptr<ZAVWebSocketHandler>(new TestView(socket, parent, this));
            };
            // Inserted out of order: the host registers them in ascending path order.
            m_handlerCreators.insert(QStringLiteral("/test/status"), make);
            m_handlerCreators.insert(QStringLiteral("/test/alpha"), make);
        }
        return m_handlerCreators;
    }
};

QJsonObject Product(const char *type, const QString &device, const char *version)
{
    return QJsonObject{{"TYPE", type}, {"DEVICE", device}, {"VERSION", version}};
}

} // namespace

extern "C" Q_DECL_EXPORT TestPluginStats *TestPluginStatistics()
{
    return &g_stats;
}

#if ZAV_TEST_PLUGIN_VARIANT != ZAV_TEST_NO_EXPORT
extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    ++g_stats.instCalls;
    return new TestDeviceDll(nullptr);
}
#endif

extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    ++g_stats.supportedInfoCalls;
    static QByteArray text;
    QJsonArray list;
    QJsonObject info;
#if ZAV_TEST_PLUGIN_VARIANT == ZAV_TEST_FULL
    list.append(Product("Uav", "test-air-alpha", "X.X.X.X"));
    list.append(Product("Rc", "test-remote-foxtrot", "x.x.x.x"));
    list.append(Product("Uav", "test-air-bravo", "01.02.03.04"));
    list.append(Product("Uav", "test-air-golf", "01.02.0304")); // the package form devices report
    list.append(5); // not an object: skipped
    list.append(Product("Uav", "test-air-echo", "1.2.3")); // no version of four numbers: skipped
    list.append(QJsonObject{{"TYPE", "Uav"}}); // no device, no version: skipped
    info.insert("PRODUCT_SETTINGS", QJsonObject{{"Uav", "test_air_products"}, {"Rc", "test_remote_products"}});
#elif ZAV_TEST_PLUGIN_VARIANT == ZAV_TEST_WILD
    list.append(Product("Uav", "test-air-bravo", "X.X.X.X"));
    list.append(Product("Uav", "test-air-charlie", "2.0.0.1"));
    // The same setting as the complete plug-in's, and a second one: both are named.
    info.insert("PRODUCT_SETTINGS", QJsonObject{{"Uav", "test_air_products"}, {"Gl", ""}, {"Rc", "test_more_remotes"}});
#elif ZAV_TEST_PLUGIN_VARIANT == ZAV_TEST_NO_EXPORT
    list.append(Product("Uav", "test-air-charlie", "X.X.X.X"));
#elif ZAV_TEST_PLUGIN_VARIANT == ZAV_TEST_DEBUG_ONLY
    list.append(Product("Uav", "test-air-delta", "X.X.X.X"));
    info.insert("DEBUG_ONLY", true);
#endif
    info.insert("PRODUCT_LIST", list);
    text = QJsonDocument(info).toJson(QJsonDocument::Compact);
    return text.constData();
}
