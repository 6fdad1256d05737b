#pragma once
// The product's parameter tables as a deployment supplies them to the service: the name map and
// the templates, enciphered with the keys the service reads, in a data folder of their own that
// the setting "param_table_folder" names. The name map holds the parameters of the simulated
// controller's tables (devsim_fctables.py: "p<i>_<type>"), each under the key "k_" + its name.
#include "ZAVAes.h"
#include "ZAVKeyStore.h"
#include "ZAVParamNameMap.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace zavtest {

// The simulated parameter i's name: "p0003_uint64_t", "p0008_float", ...
inline QString TableParamName(int i)
{
    static const char *const kTypes[] = {"uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t",
                                         "int16_t", "int32_t",  "int64_t",  "float",    "double"};
    return QStringLiteral("p%1_%2").arg(i, 4, 10, QChar('0')).arg(QString::fromLatin1(kTypes[i % 10]));
}

// The name the front end knows a parameter by.
inline QString TableFrontName(const QString &name)
{
    return ZAVParamNameMap::HashOf("k_" + name, ZAVKeyStore::Key("param_map_salt"),
                                   QString::fromUtf8(ZAVKeyStore::Key("param_map_prefix")));
}

// map.json for the first params parameters and the three templates of the versions, into folder.
inline bool WriteTableData(const QString &folder, int params = 30)
{
    QJsonObject map;
    for (int i = 0; i < params; ++i)
        map.insert("k_" + TableParamName(i), QJsonObject{{"old_alias", TableParamName(i)}, {"limit_level", 0}});
    const auto write = [&](const QString &name, const QByteArray &plain, const char *key) {
        QFile f(folder + "/" + name);
        const QByteArray bytes = AesContextEncryptWithTextKey(plain, QString::fromUtf8(ZAVKeyStore::Key(key)));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    bool ok = write("map.json", QJsonDocument(map).toJson(), "param_map_key");
    for (const char *name : {"Template.cfg", "Template v3.2.7.0.cfg", "Template v3.2.14.0.cfg"})
        ok = write(QString::fromLatin1(name), "# the product's template\n", "table_template_key") && ok;
    return ok;
}

} // namespace zavtest
