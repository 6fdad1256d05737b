// The fixture of the aircraft's pack journeys: the service's keys file names the firmware server
// (the recording server over HTTPS), the test CA that vouches for it and the test signing keys.
#pragma once
#include "UavJourneyFixture.h"

#include "PackServerSettings.h"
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
        // The maker's keys and the server are settings of the service, as a deployment sets them.
        zavtest::NamePackServer(m_service);
    }
};

inline QJsonObject ListEntry(const QString &version)
{
    return QJsonObject{{"product_version", version}, {"released_time", "2026-01-02"}, {"flow", "normal"},
                       {"sub_product_types", QJsonArray()}};
}

} // namespace uavjourney
