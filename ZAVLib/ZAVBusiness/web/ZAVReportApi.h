#pragma once
#include "ZAVExport.h"
#include "ZAVWebFileGetter.h"

#include <QByteArray>
#include <QString>

// One application report (a crash or usage report of this program).
struct tagREPORT_INFO
{
    QString version;
    QString osType;
    QString osVersion;
    int debug = 0;
    QString flavor;
    QString type;
    int source = 0;
    QString crashMessage;
    QString dimension;
};

// The client of the usage-report service: application reports and batches of SDK usage events,
// both POSTed as signed JSON to "/api/report/web". The base address ("report_base_url") and
// the report signing key ("report_sign_key") are settings; the application id and the event
// signing key come from the caller. None of them is logged (the getter logs only the address).
//
// Calls block their thread until the answer or the getter's guard; the object belongs to the
// thread that made it (its HTTP client lives there).
class ZAV_EXPORT ZAVReportApi
{
public:
    ZAVReportApi();
    ~ZAVReportApi();
    ZAVReportApi(const ZAVReportApi &) = delete;
    ZAVReportApi &operator=(const ZAVReportApi &) = delete;

    // False at once, with nothing sent, while the user's improvement plan is off.
    bool PostAppReport(const QString &appId, const tagREPORT_INFO &report);
    // The body goes unchanged; "sign" is the MD5 of the event key followed by the body.
    bool PostEventTrack(const QString &appId, const QString &eventKey, const QByteArray &body);

    // Callable from any thread: ends the post in flight with false, and every later one.
    void Abort();

    // The signatures, as sent in the "sign" header.
    static QString AppReportSignature(const QByteArray &key, const QByteArray &body);
    static QString EventTrackSignature(const QString &eventKey, const QByteArray &body);

private:
    ZAVWebFileGetter m_client;
    QString m_baseUrl;
};
