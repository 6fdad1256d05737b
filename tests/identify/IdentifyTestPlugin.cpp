// A device plug-in for the identification tests, a real shared library that the device manager
// loads: it serves the test products that the simulated devices identify as, makes one device
// object per device, offers one view path, and counts what it was asked through the export
// IdentifyTestPluginStatistics.
#include "IdentifyTestPluginStats.h"
#include "ZAVDevice.h"
#include "ZAVDeviceDll.h"
#include "ZAVWebSocketHandler.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// One object for the whole library: the device handler counts into it and the exported function
// hands out its address. The counts add up across handler objects, so a caller that wants fresh
// numbers compares with earlier ones or resets them through the pointer.
IdentifyTestPluginStats g_stats;

class IdentifiedDevice : public ZAVDevice
{
public:
    explicit IdentifiedDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : ZAVDevice(std::move(attribute)) {}
};

class DeviceView : public ZAVWebSocketHandler
{
public:
    DeviceView(QWebSocket *socket, QObject *parent) : ZAVWebSocketHandler(socket, parent) {}
};

class IdentifyTestDeviceDll : public ZAVDeviceDll
{
public:
    IdentifyTestDeviceDll() : ZAVDeviceDll(nullptr) {}

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override
    {
        // Counts calls, not devices: a second arrival under a known key raises the count and
        // refreshes the last values too.
        ++g_stats.arrivals;
        g_stats.lastDeviceName = attribute->device_name;
        g_stats.lastProductType = attribute->product_type;
        g_stats.lastHasConfig = attribute->product_config != nullptr;
        // A key that is already listed keeps its device object, so whoever holds that object does
        // not lose it to a repeated arrival.
        if (!m_deviceList.count(attribute->device_key))
            m_deviceList[attribute->device_key] = std::make_shared<IdentifiedDevice>(attribute);
        // The base class runs last, when the list already holds the device.
        ZAVDeviceDll::DeviceArrival(attribute);
    }
    void DeviceRemoved(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override
    {
        ++g_stats.removals;
        ZAVDeviceDll::DeviceRemoved(attribute);
    }
    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &) override
    {
        // Filled on the first call and the same for every device. The reference is to the member,
        // so it lasts as long as this object.
        if (m_handlerCreators.isEmpty()) {
            m_handlerCreators.insert(QStringLiteral("/identified"), [](QWebSocket *socket, QObject *parent) {
                return std::unique_ptr<ZAVWebSocketHandler>(new DeviceView(socket, parent));
            });
        }
        return m_handlerCreators;
    }
};

QJsonObject Product(const char *type, const char *device)
{
    return QJsonObject{{"TYPE", type}, {"DEVICE", device}, {"VERSION", "X.X.X.X"}};
}

} // namespace

extern "C" Q_DECL_EXPORT IdentifyTestPluginStats *IdentifyTestPluginStatistics()
{
    return &g_stats;
}

extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new IdentifyTestDeviceDll();
}

extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    // Static, because the caller gets a pointer into it. The next call assigns a new text, so an
    // earlier pointer is good only until then.
    static QByteArray text;
    const QJsonArray list{Product("Uav", "tiu"), Product("Rc", "tjk"), Product("Ds", "tmod_ds")};
    text = QJsonDocument(QJsonObject{{"PRODUCT_LIST", list}}).toJson(QJsonDocument::Compact);
    return text.constData();
}
