/*
 * Checks how the firmware pack record is filled from a configuration document and from a JSON list
 * entry, and what Reset leaves behind. In one test the XML from MakeConfig goes into a signed
 * container and comes back through GetCheckedCfgData before it is parsed; the others parse release
 * elements written by hand. The fixture sets the application's country because the parser falls
 * back to it. Order matters when a record is reused: the two parsers and Reset write different
 * fields, and some values pile up or survive.
 */
#include "UpgradeTestKeys.h"
#include "ZAVAppModel.h"
#include "tagFIRM_PACK_CFG_INFO2.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace upgradetest;

namespace {

// Puts release at the fourth level, inside three parents with made-up names. Attributes go in as
// raw XML text, so the caller must quote their values.
QByteArray Release(const QString &attributes, const QString &modules = QString())
{
    return QStringLiteral("<a><b><c><release %1>%2</release></c></b></a>").arg(attributes, modules).toUtf8();
}

class PackConfig : public ::testing::Test
{
protected:
    // The country is set again before each test, as it shows up in the record wherever a document
    // names none.
    void SetUp() override { AppModel().setValue("country_type", QStringLiteral("de")); }
};

} // namespace

TEST_F(PackConfig, NewRecordHoldsTheDefaults)
{
    const tagFIRM_PACK_CFG_INFO2 info;
    EXPECT_EQ(info.version.packed, 0u);
    EXPECT_EQ(info.version.text, QStringLiteral("00.00.0000"));
    EXPECT_TRUE(info.cfg_data.isEmpty());
    EXPECT_TRUE(info.release_date.isEmpty());
    EXPECT_EQ(info.antirollback, 0);
    EXPECT_EQ(info.country_antirollback, 0);
    EXPECT_EQ(info.total_size, 0u);
    EXPECT_FALSE(info.has_gl_group);
    EXPECT_TRUE(info.modules.empty());
    EXPECT_TRUE(info.firm_files.empty());
    EXPECT_TRUE(info.roles.empty());
}

TEST_F(PackConfig, SignedConfigurationFromTheWriterIsReadWhole)
{
    Keys();
    const QByteArray spec = R"({
      "release": {"version": "01.02.0300", "antirollback": "3", "from": "2023/05/17", "antirollback_ext": "cn:3"},
      "modules": [
        {"attrs": {"id": "0105", "version": "01.02.0003", "size": "3221225472", "md5": "0123abcd", "group": "GL"},
         "text": "camera.bin"},
        {"attrs": {"id": "1201", "version": "01.02.03.04", "size": "2147483648", "md5": "ffee"}, "text": "esc.bin"},
        {"attrs": {"id": "0306", "version": "02.00.00.00", "size": "999", "base_sha1": "abcdef"}, "text": "delta.bin"},
        {"attrs": {"id": "123", "version": "1.2.3.4", "size": "x12", "group": "Rc"}, "text": "short-id.bin"}
      ]})";
    const QByteArray xml = MakeConfig(spec);
    const QByteArray container = MakeImage({Keys().set1Prak, "PRAK", "", {xml, "trailing chunk"}, {}});
    const QByteArray checked = GetCheckedCfgData(container);
    ASSERT_EQ(checked, xml);

    tagFIRM_PACK_CFG_INFO2 info;
    info.ParseFirmPackCfg(checked);
    EXPECT_EQ(info.version.text, QStringLiteral("01.02.0300"));
    // Major and minor take one byte each and the build the low 16 bits: 300 is 0x12C.
    EXPECT_EQ(info.version.packed, 0x0102012Cu);
    EXPECT_EQ(info.antirollback, 3);
    EXPECT_EQ(info.release_date, QStringLiteral("2023-05-17"));
    EXPECT_EQ(info.country, QStringLiteral("cn"));
    EXPECT_EQ(info.country_antirollback, 3);
    EXPECT_TRUE(info.has_gl_group);
    // The delta module is neither kept nor counted; the sum does not wrap at 32 bits.
    EXPECT_EQ(info.total_size, 3221225472ull + 2147483648ull);
    // The JSON holds four modules, but the one with base_sha1 is dropped, so short-id.bin moves up
    // to index 2. The indexing below relies on this count, hence ASSERT.
    ASSERT_EQ(info.modules.size(), 3u);

    const FirmPackModule &camera = info.modules[0];
    EXPECT_EQ(camera.file_name, QStringLiteral("camera.bin"));
    EXPECT_EQ(camera.size, 3221225472u);
    EXPECT_EQ(camera.md5, QStringLiteral("0123abcd"));
    EXPECT_EQ(camera.group, QStringLiteral("gl"));
    EXPECT_EQ(camera.module_id.type, 1u);
    EXPECT_EQ(camera.module_id.index, 5u);
    EXPECT_EQ(camera.module_id.idText, QStringLiteral("0105"));
    EXPECT_EQ(camera.version.text, QStringLiteral("01.02.0003")); // cameras: 16-bit build

    const FirmPackModule &esc = info.modules[1];
    // The id is read as two decimal pairs: 1201 gives type 12 and index 1, where a hexadecimal
    // reading would give 18.
    EXPECT_EQ(esc.module_id.type, 12u);
    EXPECT_EQ(esc.module_id.index, 1u);
    // This module has no group attribute, so it gets the default.
    EXPECT_EQ(esc.group, QStringLiteral("ac"));
    EXPECT_EQ(esc.version.text, QStringLiteral("01.02.03.04"));
    EXPECT_EQ(esc.version.packed, 0x01020304u);

    const FirmPackModule &shortId = info.modules[2];
    EXPECT_EQ(shortId.module_id.type, 0u);
    EXPECT_EQ(shortId.module_id.index, 0u);
    EXPECT_EQ(shortId.size, 0u);
    EXPECT_EQ(shortId.group, QStringLiteral("rc"));
    EXPECT_EQ(shortId.version.text, QStringLiteral("01.02.03.04"));
}

TEST_F(PackConfig, ReleaseDateAndCountryLimits)
{
    struct Case
    {
        QString attributes;
        QString date;
        QString country;
        int countryLimit;
    };
    // A date is taken year first, with slashes or dashes; 17.05.2023 leaves it empty. "any" keeps
    // the application's country but still applies its limit of 5, and a missing number gives 0.
    // 260 comes out as 4, its low eight bits. With "::" the country is empty, not the fallback.
    const Case cases[] = {
        {"from=\"2023/05/17\"", "2023-05-17", "de", 0},
        {"from=\"2023-05-17\" antirollback_ext=\"cn:3\"", "2023-05-17", "cn", 3},
        {"from=\"17.05.2023\" antirollback_ext=\"any:5\"", "", "de", 5},
        {"antirollback_ext=\"us\"", "", "us", 0},
        {"antirollback_ext=\"jp:260\"", "", "jp", 4},
        {"antirollback_ext=\"::\"", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attributes.toStdString());
        tagFIRM_PACK_CFG_INFO2 info;
        info.ParseFirmPackCfg(Release(c.attributes));
        EXPECT_EQ(info.release_date, c.date);
        EXPECT_EQ(info.country, c.country);
        EXPECT_EQ(info.country_antirollback, c.countryLimit);
    }
}

TEST_F(PackConfig, UnreadableOrShallowDocumentsLeaveTheRecordAlone)
{
    const QByteArray filled = Release("version=\"03.04.0005\" antirollback=\"7\" from=\"2024-01-02\"",
                                      "<m id=\"0306\" size=\"10\">fc.bin</m>");
    // Each record is filled first, so that a cleared or doubled field would show. The last
    // document does contain a release tag but never closes it, so the parse error must be found
    // before any field is written.
    for (const QByteArray &xml : {QByteArray("not xml"), QByteArray("<a><b><c/></b></a>"),
                                  QByteArray("<a><b><c>text</c></b></a>"), QByteArray(),
                                  QByteArray("<a><b><c><release>")}) {
        tagFIRM_PACK_CFG_INFO2 info;
        info.ParseFirmPackCfg(filled);
        info.ParseFirmPackCfg(xml);
        EXPECT_EQ(info.version.text, QStringLiteral("03.04.0005")) << xml.constData();
        EXPECT_EQ(info.antirollback, 7);
        EXPECT_EQ(info.release_date, QStringLiteral("2024-01-02"));
        EXPECT_EQ(info.modules.size(), 1u);
        EXPECT_EQ(info.total_size, 10u);
    }
    // White space around the document is trimmed before parsing.
    tagFIRM_PACK_CFG_INFO2 info;
    info.ParseFirmPackCfg("\n  " + filled + "\r\n\t");
    EXPECT_EQ(info.version.text, QStringLiteral("03.04.0005"));
}

TEST_F(PackConfig, ListEntryAndResetTouchOnlyTheirFields)
{
    tagFIRM_PACK_CFG_INFO2 info;
    info.ParseFirmPackCfg(Release("version=\"01.00.0100\" antirollback=\"2\" from=\"2023-05-17\" antirollback_ext=\"cn:3\"",
                                  "<m id=\"0306\" size=\"10\" group=\"gl\">fc.bin</m>"));
    const QJsonObject entry = QJsonDocument::fromJson(R"({"product_version": "01.05.0200", "released_time": "2024-03-01",
        "flow": "beta", "sub_product_types": ["x1", 7, "x2"], "roles": ["pilot"]})")
                                  .object();
    info.ParseFirmPackListItem(entry);
    // Parsing the same entry twice shows which lists grow: sub_product_types is appended to, while
    // roles is replaced. The 7 is skipped because it is not a string.
    info.ParseFirmPackListItem(entry);
    EXPECT_EQ(info.version.text, QStringLiteral("01.05.0200"));
    EXPECT_EQ(info.release_date, QStringLiteral("2024-03-01"));
    EXPECT_EQ(info.flow, QStringLiteral("beta"));
    EXPECT_EQ(info.sub_product_types, QStringList({"x1", "x2", "x1", "x2"}));
    ASSERT_EQ(info.roles.size(), 1u);

    // Reset keeps release_date, flow and modules. The total is then 0 although a module is still
    // listed, so neither can be derived from the other after a Reset.
    info.Reset();
    EXPECT_EQ(info.version.text, QStringLiteral("00.00.0000"));
    EXPECT_EQ(info.antirollback, 0);
    EXPECT_EQ(info.country_antirollback, 0);
    EXPECT_TRUE(info.country.isEmpty());
    EXPECT_EQ(info.total_size, 0u);
    EXPECT_FALSE(info.has_gl_group);
    EXPECT_TRUE(info.roles.empty());
    EXPECT_TRUE(info.sub_product_types.isEmpty());
    EXPECT_EQ(info.release_date, QStringLiteral("2024-03-01"));
    EXPECT_EQ(info.flow, QStringLiteral("beta"));
    EXPECT_EQ(info.modules.size(), 1u);

    // An entry without "roles" clears them; missing texts read empty.
    info.roles.push_back("swarm");
    info.ParseFirmPackListItem(QJsonObject());
    EXPECT_TRUE(info.roles.empty());
    EXPECT_TRUE(info.flow.isEmpty());
    EXPECT_EQ(info.version.packed, 0u);

    const tagFIRM_PACK_CFG_INFO2 copy = info;
    // The module parsed at the start has outlived Reset and three list entries, and the copy
    // carries it too.
    EXPECT_EQ(copy.modules.size(), 1u);
    EXPECT_EQ(copy.modules[0].file_name, QStringLiteral("fc.bin"));
}
