// Each row's pack list from its upgrade page, end to end through the device's real upgrade manager
// and agents against the recording server over HTTPS (trusted through the test CA): the address the
// row asks (its fixed address, or the link address of its model code or name on the link host) is
// what the server records, and the server's one document holds a list under every row's key, so
// the versions listed tell which key the row read. The stations of the pack agent ask the signed
// list and configurations of their product, at the link address of their own name when their
// configuration names its own list.
#include "CaseViewFixture.h"

#include "RefresherSim.h"
#include "UpgradeTestKeys.h"
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVAppModel.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace cctest;
using webtest::Servers;

namespace {

struct ListRow
{
    Row row;
    const char *key;
    const char *address; // the path the server is asked at; "%name" is the device's name
};

// The rows whose device lists its versions from a version-list document.
const std::vector<ListRow> &ListRows()
{
    static const std::vector<ListRow> rows{
        {Row::Kw70, "versionlistKw70station", "/fixed/kw70"},
        {Row::Uy107, "versionlist_uy107_charger", "/fixed/uy107"},
        {Row::Zi121, "versionlistZI121_Station", "/fixed/zi121"},
        {Row::Fo156, "versionlist_fo156", "/fixed/fo156"},
        {Row::Fo177, "versionlist_fo177", "/fixed/fo177"},
        {Row::Fo191, "versionlist_fo191", "/fixed/fo191"},
        {Row::Fo149, "versionlist_fo149", "/fixed/fo149"},
        {Row::Fo128, "versionlist_fo128", "/fixed/fo128"},
        {Row::Fo121, "versionlist_fo121", "/fixed/fo121"},
        {Row::Fo114, "versionlist_fo114", "/fixed/fo114"},
        {Row::Ky107, "versionlist_ky107", "/links/links/ky107"},
        {Row::Fo184, "versionlist_fo184", "/links/links/fo184"},
        {Row::Fo163, "versionlist_fo163", "/links/links/fo163"},
        {Row::Fo170, "versionlist_fo170", "/links/links/fo170"},
        {Row::Fo142, "versionlist_fo142", "/links/links/%name"},
        {Row::Ln100, "versionlist_ln100", "/links/links/%name"},
    };
    return rows;
}

// The version each key's list holds: the key's own, so the answer tells the key that was read.
QString VersionOf(int n)
{
    return QStringLiteral("01.00.%1.00").arg(n + 10);
}

QJsonObject Catalogue()
{
    QJsonObject document;
    int n = 0;
    for (const ListRow &row : ListRows())
        document.insert(row.key, QJsonArray{QJsonObject{{"version", VersionOf(n++)}, {"date", "2026-01-02"}}});
    // A device in no row is asked under its own name.
    document.insert("stray-case", QJsonArray{QJsonObject{{"version", "09.09.09.09"}, {"date", "2026-01-03"}}});
    return document;
}

QStringList Listed(const QJsonObject &answer)
{
    QStringList out;
    for (const QJsonValue &v : answer.value("PACKAGE_LIST").toArray())
        out << v.toObject().value("VERSION").toString();
    return out;
}

class CaseServerTest : public CaseViewTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        CaseViewTest::SetUp();
        if (HasFatalFailure())
            return;
        upgradetest::Keys();
        Servers::Get().recorder.ClearRecords();
        AppModel().setValue("user_token", "Tok-CC");
        const QUrl base(Servers::Get().recorder.Url(""));
        SetKey("cc_firmware_link_host", QStringLiteral("%1:%2").arg(base.host()).arg(base.port()));
        for (const char *row : {"kw70", "uy107", "uy107_friend", "zi121", "fo156", "fo177", "fo191", "fo149", "fo128",
                                "fo121", "fo114"})
            SetKey(QStringLiteral("cc_firmware_service_url_%1").arg(row).toLatin1().constData(),
                   Servers::Get().recorder.Url(QStringLiteral("/fixed/%1").arg(row)));
        SetKey("firmware_version_list_url", Servers::Get().recorder.Url("/default/list.json"));
        SetKey("firmware_server_base_url", Servers::Get().recorder.Url(""));
    }
    void TearDown() override
    {
        AppModel().setValue("user_token", QString());
        AppModel().setValue("user_type", QString());
        CaseViewTest::TearDown();
    }
    // The clock stands while an answer of the servers is on its way.
    void Pump(const std::function<bool()> &until) override
    {
        for (;;) {
            QObject here;
            zavtest::Flush(&here);
            if (ZAVWebFileGetter::OpenRequests() <= zavtest::WebAnswersHeld() || until())
                return;
            if (!zavtest::WaitFor([&] { return ZAVWebFileGetter::OpenRequests() <= zavtest::WebAnswersHeld() || until(); },
                                  30000))
                return;
        }
    }
    // The paths the server was asked since the records were cleared.
    QStringList Asked() const
    {
        QStringList paths;
        for (const QJsonValue &r : Servers::Get().recorder.Records())
            paths << r.toObject().value("path").toString();
        return paths;
    }
    // The device's page asks for its pack list once; the answer.
    QJsonObject Refresh(const QString &key)
    {
        const bool firmPack = Device(key)->Attribute().is_firm_pack != 0;
        FrontEnd &page = Open("/upgrade/" + key);
        const std::vector<QJsonObject> replies =
            Ask(page, {{"CMD", firmPack ? "get_firm_pack_list" : "refresh_upgrade_package_info"}, {"SEQ", "list"}}, 120000);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? QJsonObject() : replies.front();
    }

    webtest::TrustTestCa m_trust;
};

} // namespace

// Every row of a version-list document asks its own address and reads the list under its key; the
// uy107 row asks its second address for a "friend_level1" account; a name in no row asks under
// itself at the address the manager began with.
TEST_F(CaseServerTest, EachRowAsksItsAddressAndReadsItsKey)
{
    QJsonObject script;
    const QString body = QString::fromUtf8(QJsonDocument(Catalogue()).toJson(QJsonDocument::Compact));
    for (const ListRow &row : ListRows())
        script.insert(QString::fromLatin1(row.address).replace("%name", NameOf(row.row)), QJsonObject{{"body", body}});
    script.insert("/fixed/uy107_friend", QJsonObject{{"body", body}});
    script.insert("/default/list.json", QJsonObject{{"body", body}});
    Servers::Get().recorder.SetScript(script);
    int n = 0;
    for (const ListRow &row : ListRows()) {
        SCOPED_TRACE(ZAVChargingCaseProducts::Label(row.row));
        const QString key = QStringLiteral("k%1").arg(n);
        Connect(row.row, key);
        Servers::Get().recorder.ClearRecords();
        const QJsonObject answer = Refresh(key);
        EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
        EXPECT_EQ(Listed(answer), QStringList{VersionOf(n)});
        EXPECT_EQ(Asked(), QStringList{QString::fromLatin1(row.address).replace("%name", NameOf(row.row))});
        ++n;
    }
    AppModel().setValue("user_type", "friend_level1");
    Connect(Row::Uy107, "friend");
    Servers::Get().recorder.ClearRecords();
    EXPECT_EQ(Listed(Refresh("friend")), QStringList{VersionOf(1)});
    EXPECT_EQ(Asked(), QStringList{"/fixed/uy107_friend"});

    Connect(QStringLiteral("stray-case"), "stray");
    Servers::Get().recorder.ClearRecords();
    EXPECT_EQ(Listed(Refresh("stray")), QStringList{"09.09.09.09"});
    EXPECT_EQ(Asked(), QStringList{"/default/list.json"});
}

// A station of the pack agent (the ky100 row) whose configuration names its own list asks that list,
// signed, at the link address of its name, and the signed configuration of each listed pack. Without
// one, its row has no version list: the pack agent asks the list of its name at the deployment's
// firmware server.
TEST_F(CaseServerTest, PackStationsAskTheirSignedListsAtTheirAddress)
{
    const auto script = [](const QString &prefix) {
        const QStringList versions{"01.02.0000", "01.03.0000"};
        QJsonArray entries;
        QJsonObject configs;
        for (int i = 0; i < versions.size(); ++i) {
            entries.append(QJsonObject{{"product_version", versions[i]}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                                       {"sub_product_types", QJsonArray()}});
            configs.insert(versions[i], QJsonObject{{"body_hex", QString::fromLatin1(refreshtest::SignedCfg(
                                                                     {{"version", versions[i]}, {"antirollback", "3"}}, QJsonArray(),
                                                                     0).toHex())},
                                                    {"content_type", "application/octet-stream"},
                                                    {"signed", QJsonArray{"product_id", "product_version", "token"}}});
        }
        return QJsonObject{
            {prefix + "/getfile/getallfile",
             QJsonObject{{"body", QString::fromUtf8(QJsonDocument(entries).toJson(QJsonDocument::Compact))},
                         {"signed", QJsonArray{"product_id", "token"}}}},
            {prefix + "/getfile/download", QJsonObject{{"by_query", QJsonObject{{"key", "product_version"}, {"answers", configs}}}}},
        };
    };
    QJsonObject both = script("");
    const QString own = "/links/links/" + NameOf(Row::Ky100);
    const QJsonObject linked = script(own);
    for (auto it = linked.begin(); it != linked.end(); ++it)
        both.insert(it.key(), it.value());
    Servers::Get().recorder.SetScript(both);

    const auto productAsked = [&](const QString &path) {
        QStringList products;
        for (const QJsonValue &r : Servers::Get().recorder.Records())
            if (r.toObject().value("path").toString() == path)
                products << QUrlQuery(r.toObject().value("query").toString()).queryItemValue("product_id");
        return products;
    };
    Connect(Row::Ky100, "station");
    QJsonObject answer = Refresh("station");
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(Listed(answer), (QStringList{"01.02.0000", "01.03.0000"})) << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(productAsked("/getfile/getallfile"), QStringList{NameOf(Row::Ky100)});

    Servers::Get().recorder.ClearRecords();
    const auto record = Record(Row::Ky100, "own");
    record->product_config = std::make_shared<PlainConfig>(PlainConfig().WithKind(6, "own_list"));
    const ZAVDeviceDll::HandlerCreators creators = dll->GetHandlerCreators(*record);
    for (auto it = creators.constBegin(); it != creators.constEnd(); ++it)
        server->registHandler(it.key() + "/own", it.value());
    Arrive(record);
    answer = Refresh("own");
    EXPECT_EQ(answer.value("ERROR").toString(), "success") << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(Listed(answer), (QStringList{"01.02.0000", "01.03.0000"})) << QJsonDocument(answer).toJson().constData();
    EXPECT_EQ(productAsked(own + "/getfile/getallfile"), QStringList{"own_list"});
    EXPECT_EQ(productAsked(own + "/getfile/download"), (QStringList{"own_list", "own_list"}));
    EXPECT_TRUE(productAsked("/getfile/getallfile").isEmpty());
}
