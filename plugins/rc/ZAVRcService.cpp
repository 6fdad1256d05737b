// The two exports through which the service binds the remote-controller plug-in.
#include "ProductConfigRegistry.h"
#include "ZAVRcDeviceDll.h"
#include "ZAVRcSettings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtGlobal>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const QString kAnyVersion = QStringLiteral("X.X.X.X");

void AppendSupportedProduct(std::vector<QJsonObject> &list, const QString &type, const QString &device,
                            const QString &version)
{
    if (device.isEmpty())
        return;
    const QJsonObject entry{{QStringLiteral("TYPE"), type}, {QStringLiteral("DEVICE"), device},
                            {QStringLiteral("VERSION"), version}};
    if (std::find(list.begin(), list.end(), entry) == list.end())
        list.push_back(entry);
}

} // namespace

// A new plug-in object on every call, which becomes the process-wide instance; the service calls
// this once and keeps the object.
extern "C" Q_DECL_EXPORT ZAVDeviceDll *GetDeviceDllInst()
{
    return new ZAVRcDeviceDll(nullptr);
}

// The controllers this plug-in serves, as compact JSON: the remote controllers of the product
// registry and the names of the "rc_supported_products" setting, any firmware version. The text
// stays valid until the next call.
extern "C" Q_DECL_EXPORT const char *GetSupportedInfo()
{
    static std::string text;
    std::vector<QJsonObject> entries;
    const auto registered = ProductConfigRegistry::Instance().SelectByCategory(8, {2, 5, 255, 6, 4, 0, 3, 7});
    for (const int32_t id : {2, 5, 255, 6, 4, 0, 3, 7}) {
        const auto group = registered.find(id);
        if (group == registered.end())
            continue;
        for (const IProductConfig::ProductIdentity &identity : group->second)
            AppendSupportedProduct(entries, QStringLiteral("Rc"), identity.ProductName, identity.VersionText);
    }
    for (const QString &name : ZAVRcSettings::List("rc_supported_products"))
        AppendSupportedProduct(entries, QStringLiteral("Rc"), name, kAnyVersion);
    // By device name, then by version, both as plain text.
    std::stable_sort(entries.begin(), entries.end(), [](const QJsonObject &a, const QJsonObject &b) {
        const QString deviceA = a.value(QStringLiteral("DEVICE")).toString();
        const QString deviceB = b.value(QStringLiteral("DEVICE")).toString();
        if (deviceA != deviceB)
            return deviceA < deviceB;
        return a.value(QStringLiteral("VERSION")).toString() < b.value(QStringLiteral("VERSION")).toString();
    });
    QJsonArray list;
    for (const QJsonObject &entry : entries)
        list.append(entry);
    text = QJsonDocument(QJsonObject{{QStringLiteral("PRODUCT_LIST"), list}}).toJson(QJsonDocument::Compact).toStdString();
    return text.c_str();
}
