#pragma once
// Records the register devices and the firmware server of the register-upgrade tests give: a
// device's register record and a version's signed configuration.
#include "UpgradeTestKeys.h"
#include "MODULE_ID.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace registertest {

inline QString Md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// A register record of size bytes (64 as devices send it): the name, the id at bytes 40/41, the
// main-device flag in byte 44.
inline QByteArray RegisterRecord(const QByteArray &name, const MODULE_ID &id = MODULE_ID(), bool main = false,
                                 int size = 64)
{
    QByteArray r(size, '\0');
    for (int i = 0; i < name.size() && i < size; ++i)
        r[i] = name[i];
    if (size > 44) {
        r[40] = static_cast<char>(id.index);
        r[41] = static_cast<char>(id.type);
        r[44] = static_cast<char>(main ? 0x04 : 0);
    }
    return r;
}

// The signed configuration of one version with one module.
inline QByteArray SignedCfg(const QString &version, const QByteArray &module, const QString &moduleName = "app.bin")
{
    const QJsonArray list{QJsonObject{{"attrs", QJsonObject{{"id", "1100"},
                                                            {"version", "01.00.00.05"},
                                                            {"size", QString::number(module.size())},
                                                            {"md5", Md5(module)}}},
                                      {"text", moduleName}}};
    const QJsonObject description{{"release", QJsonObject{{"version", version}}}, {"modules", list}};
    return upgradetest::MakeImage({upgradetest::Keys().set1Prak, "PRAK", "",
                                   {upgradetest::MakeConfig(QJsonDocument(description).toJson(QJsonDocument::Compact))},
                                   {}});
}

} // namespace registertest
