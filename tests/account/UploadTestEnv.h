#pragma once
// One object store for a whole upload test program, the test CA trusted through its setting and
// the log service's address and key set for every task.
#include "PythonPeer.h"
#include "WebTestServers.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"

#include <QTemporaryDir>

#include <memory>

namespace accounttest {

constexpr const char kLogSignKey[] = "log-sign-key-for-the-tests-0123456"; // 34 characters

struct UploadEnv
{
    static UploadEnv &Get()
    {
        static UploadEnv env;
        return env;
    }
    bool ok = false;
    QTemporaryDir dir;
    webtest::TestPki pki;
    PythonPeer peer;

    // Points the tasks at the peer again (a test may have changed the address).
    void UseDefaults()
    {
        ZAVKeyStore::SetOverride("web_ca_certificates_file", pki.caFile.toUtf8());
        ZAVKeyStore::SetOverride("log_service_base_url", peer.Url("").toUtf8());
        ZAVKeyStore::SetOverride("log_service_sign_key", kLogSignKey);
        peer.SetControl(QJsonObject());
        peer.ClearEvents();
    }

private:
    UploadEnv()
    {
        ok = dir.isValid() && pki.Make(dir.path()) &&
             peer.Start("account/storage_server.py", dir.path() + "/peer",
                        {"--cert", pki.serverCert, "--key", pki.serverKey, "--sign-key", kLogSignKey});
    }
};

} // namespace accounttest
