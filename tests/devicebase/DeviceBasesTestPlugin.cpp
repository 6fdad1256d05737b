// A device plug-in built like the real ones: derived from the exported plug-in and device bases,
// loaded at run time, reaching the process's option tables through the library's header only.
// Everything it does is reported through the host callback of the options, so the test sees it
// exactly as the service would.
#include "ZAVDeviceDll.h"

#include <QJsonObject>
#include <QWebSocket>
#include <memory>
#include <string>

namespace {

int g_devicesMade = 0;

void Report(const QString &event, const QString &key, const QString &object, QJsonObject extra = {})
{
    if (!ZAVDeviceDll::g_DllOptions.callback)
        return;
    extra.insert("EVENT", event);
    extra.insert("FILE", key);
    extra.insert("OBJECT", object);
    ZAVDeviceDll::g_DllOptions.callback(extra);
}

class BasesDevice : public ZAVDevice
{
public:
    explicit BasesDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute) : ZAVDevice(std::move(attribute))
    {
        setObjectName(QStringLiteral("device-%1").arg(++g_devicesMade));
    }

    ~BasesDevice() override { Report("destroyed", Attribute().device_key, objectName()); }

    void Init() override
    {
        // What a plug-in reads of the service's tables when its device arrives.
        const tagDEVICE_ATTRIBUTE &a = Attribute();
        QJsonObject seen{{"SN_OPTION", ZAVDeviceDll::g_DllOptions.options.value("sn").toInt(-1)}};
        const auto sw = ZAVDeviceDll::g_DllOptions.product_switches.find(a.device_name);
        if (sw != ZAVDeviceDll::g_DllOptions.product_switches.end()) {
            seen.insert("UPGRADE_ENABLE", sw->second.upgrade_enable);
            seen.insert("LOGEXPORT_ENABLE", sw->second.logexport_enable);
            seen.insert("VISION_ENABLE", sw->second.vision_enable);
        }
        const auto cfg = ZAVDeviceDll::cfg_List.find(a.device_name);
        if (cfg != ZAVDeviceDll::cfg_List.end()) {
            seen.insert("CFG_TYPE", cfg->second.type);
            const auto node = cfg->second.nodes.find("Identifier");
            if (node != cfg->second.nodes.end())
                seen.insert("IDENTIFIER", node->second.toElement().attribute("Value"));
        }
        seen.insert("DEVICE", a.device_name);
        Report("init", a.device_key, objectName(), seen);
    }
    void UnInit() override { Report("uninit", Attribute().device_key, objectName()); }
    void LoginReady() override { Report("login_ready", Attribute().device_key, objectName()); }
};

// One view per route: answers "whoami" with the device object that its route names.
class BasesView : public ZAVWebSocketHandler
{
public:
    BasesView(QWebSocket *socket, QObject *parent, const ZAVDeviceDll *dll, const QString &path)
        : ZAVWebSocketHandler(socket, parent), m_device(dll->GetDevice(socket))
    {
        SetWebCmdHandler("whoami", [this, path](const QJsonObject &request) {
            const std::shared_ptr<ZAVDevice> device = m_device.lock();
            if (!device) {
                WriteFailure(request, QStringLiteral("no device"));
                return;
            }
            GetSafeWriter(request)(QJsonObject{{"ERROR", "SUCCESS"},
                                               {"PATH", path},
                                               {"FILE", device->Attribute().device_key},
                                               {"OBJECT", device->objectName()}});
        });
    }

private:
    std::weak_ptr<ZAVDevice> m_device;
};

class BasesDll : public ZAVDeviceDll
{
public:
    ~BasesDll() override { Report("plugin_destroyed", QString(), QString()); }

    void DeviceArrival(const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) override
    {
        if (attribute && m_deviceList.find(attribute->device_key) == m_deviceList.end())
            m_deviceList[attribute->device_key] = std::make_shared<BasesDevice>(attribute);
        ZAVDeviceDll::DeviceArrival(attribute);
    }

    HandlerCreators &GetHandlerCreators(const tagDEVICE_ATTRIBUTE &attribute) override
    {
        if (m_handlerCreators.isEmpty()) {
            AddPath(QStringLiteral("/bases/main"));
            if (attribute.product_type == QLatin1String("Rc"))
                AddPath(QStringLiteral("/bases/controller"));
        }
        return m_handlerCreators;
    }

private:
    void AddPath(const QString &path)
    {
        // The token tells the test when the path table lets go of its creators.
        std::shared_ptr<void> token(nullptr, [path](void *) { Report("creator_released", QString(), path); });
        m_handlerCreators.insert(path, [this, path, token](QWebSocket *socket, QObject *parent)
                                           -> std::unique_ptr<ZAVWebSocketHandler> {
            return std::make_unique<BasesView>(socket, parent, this, path);
        });
    }
};

std::string g_supported;

} // namespace

extern "C" {

Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new BasesDll();
}

Q_DECL_EXPORT const char *GetSupportedInfo()
{
    g_supported = R"({"PRODUCTS":[{"TYPE":"Test","DEVICE":"bases-device","VERSION":"*"}]})";
    return g_supported.c_str();
}

} // extern "C"
