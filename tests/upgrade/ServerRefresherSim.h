#pragma once
// The refresher fixture with the web test servers: the recording server stands for the firmware
// server over HTTPS (trusted through the test CA), the user is logged in, and the script helpers
// build the server's list and configuration answers.
#include "../web/WebCalls.h"
#include "../web/WebTestServers.h"
#include "RefresherSim.h"
#include "ZAVAppModel.h"
#include "ZAVDeviceDll.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

namespace refreshtest {

// The request fields the server's signatures cover, of the list and of a configuration.
inline const QJsonArray &ListSigned()
{
    static const QJsonArray fields{"product_id", "token"};
    return fields;
}

inline QJsonObject ListEntry(const QString &version)
{
    return QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                       {"sub_product_types", QJsonArray()}};
}

// A configuration file as the server answers it.
inline QJsonObject FileAnswer(const QByteArray &bytes)
{
    static const QJsonArray signedFields{"product_id", "product_version", "token"};
    return QJsonObject{{"body_hex", QString::fromLatin1(bytes.toHex())},
                       {"content_type", "application/octet-stream"},
                       {"signed", signedFields}};
}

class ServerRefresherSim : public RefresherSim
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        RefresherSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_dir.isValid());
        webtest::Servers::Get().recorder.ClearRecords();
        AppModel().setValue("user_token", "Tok-E2E");
        AppModel().setValue("email", "e2e@example.org");
        AppModel().setValue("country_type", "de");
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        ZAVKeyStore::SetOverride("firmware_server_base_url", webtest::Servers::Get().recorder.Url("").toUtf8());
    }

    // The clock stands while an agent's answer is on its way from the servers (a watched agent
    // counts its calls), so the requests' own guards never run out under the test's hand.
    bool WaitReply(const Replies &replies)
    {
        return WaitUntil([&] { return replies.count > 0; }, 60000);
    }

    // Named from the test root: the default template follows the application name, which a test
    // that names the application as the programs do turns into a folder that does not exist.
    QTemporaryDir m_dir{zavtest::TempRoot() + QStringLiteral("/refresh-XXXXXX")};
    webtest::TrustTestCa m_trust;
};

} // namespace refreshtest
