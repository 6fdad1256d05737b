/*
 * A test hands the callback from RecordServer to a request, runs the event loop in WaitForCalls,
 * then reads the outcome from the shared ServerCalls and the request as sent from LastRecord. The
 * server and the address overrides are global state, so SetUp clears the old records and TearDown
 * goes over the same keys again.
 */
#pragma once
// What a cloud request's callback heard, and a fixture that points a service's address settings
// at the recording server, for the cloud request tests.
#include "WebCalls.h"
#include "WebTestServers.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVServerApi.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QUrlQuery>

#include <memory>

namespace webtest {

struct ServerCalls
{
    // Counts each call, while ok and result keep just the latest one.
    int calls = 0;
    bool ok = false;
    QJsonObject result;
    int Type() const { return result.value(QStringLiteral("ERROR_TYPE_CODE")).toInt(-1); }
    int Sub() const { return result.value(QStringLiteral("ERROR_SUB_CODE")).toInt(-1); }
};

inline ServerReplyCallback RecordServer(const std::shared_ptr<ServerCalls> &c)
{
    // Holds its own reference, so a reply that comes after the test has ended still writes to live
    // memory.
    return [c](bool ok, const QJsonObject &result) {
        ++c->calls;
        c->ok = ok;
        c->result = result;
    };
}

// Waits until count calls came, then lets queued events run so that one more would be seen.
template <typename T>
bool WaitForCalls(const std::shared_ptr<T> &c, int count = 1, int timeoutMs = 30000)
{
    const bool done = zavtest::WaitFor([&]() { return c->calls >= count; }, timeoutMs);
    // These passes do not wait, and done is already set, so an extra call shows up in calls alone
    // and not in the return value.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    return done;
}

class CloudTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Servers::Get().ok) << "test servers did not start";
        ZAVLogger::CreateDebugger();
        for (const char *key : kAddressKeys)
            ZAVKeyStore::SetOverride(QString::fromLatin1(key), Servers::Get().recorder.Url("").toUtf8());
        Servers::Get().recorder.ClearRecords();
    }
    void TearDown() override
    {
        for (const char *key : kAddressKeys)
            ZAVKeyStore::SetOverride(QString::fromLatin1(key), QByteArray());
        ZAVClock::Install(nullptr);
    }
    static QJsonObject LastRecord()
    {
        // An empty object stands for no request; Header and Body then give empty results.
        const QJsonArray records = Servers::Get().recorder.Records();
        return records.isEmpty() ? QJsonObject() : records.last().toObject();
    }
    static QStringList QueryKeys(const QString &query)
    {
        QStringList keys;
        for (const auto &item : QUrlQuery(query).queryItems())
            keys << item.first;
        return keys;
    }
    static QString QueryValue(const QString &query, const QString &key)
    {
        // A missing key gives an empty string; of a repeated key the first value is returned.
        return QUrlQuery(query).queryItemValue(key, QUrl::FullyDecoded);
    }
    static QString Header(const QJsonObject &record, const QString &name)
    {
        return record.value("headers").toObject().value(name.toLower()).toString();
    }
    static QByteArray Body(const QJsonObject &record)
    {
        return QByteArray::fromHex(record.value("body_hex").toString().toLatin1());
    }

    static constexpr const char *kAddressKeys[] = {"cloud_api_base_url", "geofence_base_url", "calibration_base_url",
                                                   "questionnaire_base_url"};
    TrustTestCa trust;
};

} // namespace webtest
