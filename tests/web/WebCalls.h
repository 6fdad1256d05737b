#pragma once
// What a request's callback heard, for the web tests.
#include "WebTestServers.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "ZAVWebFileGetter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace webtest {

struct Calls
{
    std::vector<int> progress; // every code below 10000, in order
    int finals = 0;            // calls with a code of 10000 or above
    int code = 0;              // the last final code
    QJsonObject json;
    QByteArray body;

    bool Ended() const { return finals > 0; }
    int SubCode() const { return json.value(QStringLiteral("ERROR_SUB_CODE")).toInt(-1); }
    int TypeCode() const { return json.value(QStringLiteral("ERROR_TYPE_CODE")).toInt(-1); }
};

inline WebReplyCallback Record(const std::shared_ptr<Calls> &calls)
{
    return [calls](int code, const QJsonObject &json, const QByteArray &body) {
        if (code < ZAVWebFileGetter::kCode_Success) {
            calls->progress.push_back(code);
            return;
        }
        ++calls->finals;
        calls->code = code;
        calls->json = json;
        calls->body = body;
    };
}

// Waits for the final call, then lets every queued event run so that a second final call
// (which must never come) would be seen.
inline bool WaitForEnd(const std::shared_ptr<Calls> &calls, int timeoutMs = 30000)
{
    const bool ended = zavtest::WaitFor([&]() { return calls->Ended(); }, timeoutMs);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return ended;
}

// The getter trusts the test CA through its setting; verification stays on.
class TrustTestCa
{
public:
    TrustTestCa() { ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), Servers::Get().pki.caFile.toUtf8()); }
    ~TrustTestCa() { ZAVKeyStore::SetOverride(QStringLiteral("web_ca_certificates_file"), QByteArray()); }
};

} // namespace webtest
