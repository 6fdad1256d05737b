// The fixture of the aircraft's pack journeys: the service's keys file names the firmware server
// (the recording server over HTTPS), the test CA that vouches for it and the test signing keys.
#pragma once
#include "UavJourneyFixture.h"

#include "RefresherSim.h"
#include "UpgradeTestKeys.h"
#include "WebTestServers.h"
#include "ZAVKeyStore.h"

namespace uavjourney {

inline const QJsonArray kListSigned{"product_id", "token"};
inline const QJsonArray kCfgSigned{"product_id", "product_version", "token"};

class UavPackJourney : public UavJourneys
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
        webtest::Servers::Get().recorder.ClearRecords();
        // The maker's keys and the server are settings of the service, as a deployment sets them.
        const upgradetest::KeyFiles &keys = upgradetest::Keys();
        const QList<QPair<QString, QString>> signing{{"set1_PRAK", keys.set1Prak}, {"set1_RRAK", keys.set1Rrak},
                                                     {"set2_PRAK", keys.set2Prak}, {"set2_rrak", keys.set2Rrak}};
        for (const auto &key : signing)
            m_service.SetKey(upgradetest::SettingName(key.first), QString::fromLatin1(upgradetest::PublicKeyBase64(key.second)));
        m_service.SetKey("firmware_server_base_url", webtest::Servers::Get().recorder.Url(""));
        m_service.SetKey("web_ca_certificates_file", webtest::Servers::Get().pki.caFile);
    }
};

inline QJsonObject ListEntry(const QString &version)
{
    return QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                       {"sub_product_types", QJsonArray()}};
}

} // namespace uavjourney
