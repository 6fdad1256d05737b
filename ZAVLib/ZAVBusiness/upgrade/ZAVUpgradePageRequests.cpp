/*
 * Turns page requests into the JSON objects for release notes and module upgrades, reading fields
 * by key without validating them.
 */
#include "ZAVUpgradePageRequests.h"

#include <array>
#include <utility>

QJsonObject ZAVUpgradePageRequests::ReleaseNote(const QJsonObject &request, bool firmPack)
{
    // A missing or non-object "VALUE" gives an empty object.
    if (firmPack)
        return request.value(QStringLiteral("VALUE")).toObject();
    return QJsonObject{
        {QStringLiteral("version"), request.value(QStringLiteral("PACKAGE_VERSION")).toString()},
        {QStringLiteral("language"), ReleaseNoteLanguage(request.value(QStringLiteral("LANGUAGE")).toString())}};
}

QString ZAVUpgradePageRequests::ReleaseNoteLanguage(const QString &language)
{
    static const std::array<std::pair<const char *, const char *>, 5> kLanguages{{
        {"zh", "zh_cn"}, {"zh_tw", "zh_tw"}, {"jp", "ja"}, {"en", "en"}, {"ko", "kr"}}};
    // The whole text must match, so "ZH_TW" passes over "zh" and gives "zh_tw", whatever the order
    // of the table.
    for (const auto &entry : kLanguages)
        if (language.compare(QLatin1String(entry.first), Qt::CaseInsensitive) == 0)
            return QString::fromLatin1(entry.second);
    return language;
}

QJsonObject ZAVUpgradePageRequests::ModuleUpgrade(const QJsonObject &request)
{
    // A key absent from the request reads as Undefined, which QJsonObject does not store, so its
    // counterpart is absent from the result as well.
    return QJsonObject{{QStringLiteral("module"), request.value(QStringLiteral("DEVICE"))},
                       {QStringLiteral("index"), request.value(QStringLiteral("DEVICE_INDEX"))},
                       {QStringLiteral("firm_type"), request.value(QStringLiteral("DEVICE_FIRMWARE_TYPE"))},
                       {QStringLiteral("firm_path"), request.value(QStringLiteral("DEVICE_FIRMWARE_PATH"))}};
}
