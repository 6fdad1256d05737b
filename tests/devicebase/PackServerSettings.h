#pragma once
// The service's settings for pack journeys against the firmware server: the recording server over
// HTTPS (its records cleared), the test CA that vouches for it and the public halves of the test
// signing keys, as a deployment sets them.
#include "UavServiceRig.h"
#include "UpgradeTestKeys.h"
#include "WebTestServers.h"

#include <QList>
#include <QPair>
#include <QString>

#include <gtest/gtest.h>

namespace zavtest {

inline void NamePackServer(uavtest::UavService &service)
{
    ASSERT_TRUE(webtest::Servers::Get().ok) << "test servers did not start";
    webtest::Servers::Get().recorder.ClearRecords();
    const upgradetest::KeyFiles &keys = upgradetest::Keys();
    const QList<QPair<QString, QString>> signing{{"set1_PRAK", keys.set1Prak}, {"set1_RRAK", keys.set1Rrak},
                                                 {"set2_PRAK", keys.set2Prak}, {"set2_rrak", keys.set2Rrak}};
    for (const auto &key : signing)
        service.SetKey(upgradetest::SettingName(key.first), QString::fromLatin1(upgradetest::PublicKeyBase64(key.second)));
    service.SetKey("firmware_server_base_url", webtest::Servers::Get().recorder.Url(""));
    service.SetKey("web_ca_certificates_file", webtest::Servers::Get().pki.caFile);
}

} // namespace zavtest
