// Item names, template lines of the push table and the parameter name map, without a device.
#include "ZAVAes.h"
#include "ZAVDynamicParamTable.h"
#include "ZAVDynamicPushTable.h"
#include "ZAVKeyOverrides.h"
#include "ZAVKeyStore.h"
#include "ZAVParamNameMap.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The naming helpers of a table, reachable from the test.
class NamingTable : public ZAVDynamicParamTable
{
public:
    // The base gets a null pointer, as the naming helpers are exercised here without a device.
    NamingTable() : ZAVDynamicParamTable(nullptr) {}
    using ZAVDynamicTable::MakeUniqueName;
    // Returns only the final name and alias and drops the raw forms. Both results stay taken in
    // this table, so the order of calls on one object changes later answers.
    QStringList Split(const QString &text)
    {
        QString rawName, rawAlias, name, alias;
        SplitNameText(text, rawName, rawAlias, name, alias);
        return {name, alias};
    }
};

TEST(TableNames, UniqueNamesWithinOneTable)
{
    NamingTable t;
    // Dots and spaces become underscores, and with no alias given the name serves as one. Name and
    // alias draw on one set of taken names: "gps_alt" is used, so the alias gains "_", and the
    // next call has to go on to two and three underscores.
    EXPECT_EQ(t.Split("gps.alt"), (QStringList{"gps_alt", "gps_alt_"}));
    EXPECT_EQ(t.Split("gps alt"), (QStringList{"gps_alt__", "gps_alt___"}));

    NamingTable fresh;
    // Three parts are not read as name and alias, so the alias is built from "a". Exactly two
    // parts are, even when the second is empty.
    EXPECT_EQ(fresh.Split("a|b|c"), (QStringList{"a", "a_"}));
    EXPECT_EQ(fresh.Split("x|"), (QStringList{"x", ""}));
    EXPECT_EQ(fresh.Split("n|m"), (QStringList{"n", "m"}));

    // A taken name of 100 characters or more is replaced by numbered names.
    NamingTable longNames;
    QString name(100, QChar('q'));
    QString first = name, second = name, third = name;
    longNames.MakeUniqueName(first);
    longNames.MakeUniqueName(second);
    longNames.MakeUniqueName(third);
    EXPECT_EQ(first, name);
    EXPECT_EQ(second, name + "_fix_0");
    EXPECT_EQ(third, name + "_fix_1");
    // At 98 characters there is room for two underscores: b reaches 99 and c reaches 100. For d
    // the 100-character form is taken too, so the number is put on the original 98 characters, and
    // counting starts at 0 again despite the earlier "_fix_" names.
    QString shorter(98, QChar('s'));
    QString a = shorter, b = shorter, c = shorter, d = shorter;
    for (QString *n : {&a, &b, &c, &d})
        longNames.MakeUniqueName(*n);
    EXPECT_EQ(b, shorter + "_");
    EXPECT_EQ(c, shorter + "__");
    EXPECT_EQ(d, shorter + "_fix_0");
}

TEST(TableNames, PushTemplateLinesMakeFields)
{
    struct Case
    {
        const char *line;
        QString name;
        int fields;
        int bits;        // bit fields of the last field
        int typeCode;    // of the last field
    };
    // An empty bit name or a missing ">" drops the whole bit list but keeps the field. An unknown
    // type still makes a field, with type code 2, while a missing type makes none. The -1 codes
    // are never compared.
    const Case cases[] = {
        {"1 rec imu acc float", "imu", 1, 0, 8},
        {"1 rec imu st uint8_t <ready,warm:2,mode:3>", "imu", 1, 3, 0},
        {"1 rec imu st uint8_t <a,:3>", "imu", 1, 0, 0},
        {"1 rec imu st uint8_t <a,b:3", "imu", 1, 0, 0},
        {"1 rec imu st quaternion", "imu", 1, 0, 2},
        {"1 rec imu st", "imu", 0, 0, -1},
        {"1 rec", "rec", 0, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        tagPUSH_DETAIL d;
        // Preset so that the "1 rec" case, which has no word at index 2, can show the name left as
        // it was.
        d.name = d.origin_name = "rec";
        d.push_size = 8;
        const QStringList words = QString(c.line).split(' ');
        // Index 2 is where the item name stands, after the line kind and the record name.
        d.from_config_str(words, 2);
        EXPECT_EQ(d.name, c.name);
        // Must stop the test on a mismatch, since back() on an empty list is undefined.
        ASSERT_EQ(int(d.fields.size()), c.fields);
        if (c.fields) {
            EXPECT_EQ(int(d.fields.back().bits.size()), c.bits);
            EXPECT_EQ(d.fields.back().value->type_code(), c.typeCode);
        }
    }
    tagPUSH_DETAIL widths;
    widths.push_size = 1;
    widths.from_config_str(QString("r st uint8_t <a:0,b:3>").split(' '), 0);
    ASSERT_EQ(widths.fields.size(), 1u);
    // A written width of 0 is kept as 0 and the bit field still counts.
    EXPECT_EQ(widths.fields[0].bits[0].width, 0);
    EXPECT_EQ(widths.fields[0].bits[1].width, 3);
}

TEST(TableNames, NameMapHashesKeysWithSaltPrefixAndSuffix)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // QJsonObject keeps its keys sorted, so "plain" is visited before "zlater" whatever the order
    // here.
    const QJsonObject map{
        {"abc_suffixHash_7", QJsonObject{{"old_alias", "abc"}, {"limit_level", 0}}},
        {"plain", QJsonObject{{"old_alias", "shared"}, {"limit_level", 1}}},
        {"zlater", QJsonObject{{"old_alias", "shared"}}},
    };
    QFile f(dir.filePath("map.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AesContextEncryptWithTextKey(QJsonDocument(map).toJson(), QString::fromUtf8(ZAVKeyStore::Key("param_map_key"))));
    // Closing flushes the buffered bytes, which Load must find on disk.
    f.close();
    zavtest::KeyOverrides keys;
    keys.Set("param_table_folder", dir.path().toUtf8());
    ZAVParamNameMap &names = ZAVParamNameMap::Instance();
    names.Load();

    const QByteArray salt = ZAVKeyStore::Key("param_map_salt");
    const QString prefix = QString::fromUtf8(ZAVKeyStore::Key("param_map_prefix"));
    const auto md5 = [](const QByteArray &b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
    };
    // The trailing "_7" stays outside the hash: "abc_suffixHash" plus the salt is hashed, then
    // "_7" is appended in clear.
    const QString abc = prefix + md5("abc_suffixHash" + salt) + "_7";
    EXPECT_EQ(names.HashNameOf("abc"), abc);
    EXPECT_TRUE(names.HasHashName(abc));
    EXPECT_EQ(names.EntryByHashName(abc).old_alias, "abc");
    // Two keys with one old alias: the first map keeps the later key, the second holds both.
    EXPECT_EQ(names.HashNameOf("shared"), prefix + md5("zlater" + salt));
    // The later entry has no limit_level and reads as 0, whereas an unknown alias below yields
    // 255.
    EXPECT_EQ(names.EntryByOldAlias("shared").limit_level, 0);
    EXPECT_EQ(names.EntryByHashName(prefix + md5("plain" + salt)).limit_level, 1);
    EXPECT_EQ(names.EntryByOldAlias("none").limit_level, 255);

    // A map enciphered under another key leaves the map empty.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(AesContextEncryptWithTextKey(QJsonDocument(map).toJson(), "another key"));
    f.close();
    names.Load();
    EXPECT_FALSE(names.HasOldAlias("abc"));
    QFile::remove(dir.filePath("map.json"));
    // Loading with the file gone also leaves the shared instance without this test's names for
    // whatever runs next.
    names.Load();
    EXPECT_FALSE(names.HasOldAlias("abc"));
}

} // namespace

// Table data files are read from the service's own resources when they hold the file, and
// otherwise from the folder the settings name; with no folder named, the resources alone.
TEST(TableNames, DataFilesComeFromTheResourcesFirstThenTheSettingsFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString resource = QStringLiteral(":/template/Resources/resource-probe.cfg");
    {
        // The override must end with this block, because the check after it expects no folder to
        // be named.
        zavtest::KeyOverrides keys;
        keys.Set("param_table_folder", dir.path().toUtf8());
        EXPECT_EQ(ZAVParamNameMap::DataFilePath("resource-probe.cfg"), resource);
        // The folder is still empty, so the path is returned without the file having to exist
        // there.
        EXPECT_EQ(ZAVParamNameMap::DataFilePath("map.json"), dir.path() + "/map.json");
        EXPECT_EQ(ZAVParamNameMap::DataFilePath("Template v3.2.7.0.cfg"), dir.path() + "/Template v3.2.7.0.cfg");
    }
    EXPECT_EQ(ZAVParamNameMap::DataFilePath("map.json"), QStringLiteral(":/template/Resources/map.json"));
    QFile probe(resource);
    ASSERT_TRUE(probe.open(QIODevice::ReadOnly));
    EXPECT_EQ(probe.readAll(), "resource\n");
}
