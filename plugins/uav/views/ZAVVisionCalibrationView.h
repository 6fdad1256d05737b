#pragma once
#include "ZAVUavView.h"
#include "ZAVServerApi.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <vector>

// The vision-calibration page of one aircraft ("/controller/vision_calibration/<key>"): uploads a
// calibration record to the cloud, starts the distance test of the vision sensors, sends the
// calibration result files to the perception processors, and puts the aircraft into and out of
// its low-power mode.
//
// The distance test runs only for a signed-in user whom the cloud lists for vision calibration;
// its outcome reaches every vision-calibration page of the aircraft as the event
// "distance_test_result", not as a reply. A test that cannot start (no user, not listed, no
// perception processor, the aircraft gone) is answered with a failure instead. The cloud
// requests go through the view's own server client and end with the view. Neither token is
// ever logged.
class ZAVVisionCalibrationView : public ZAVUavView
{
    Q_OBJECT
public:
    ZAVVisionCalibrationView(QWebSocket *socket, QObject *parent);
    ~ZAVVisionCalibrationView() override;

    // The record as the cloud takes it: its Latin-1 bytes ("?" for any other character) in Base64.
    static QString EncodedRecord(const QString &info);

public slots:
    void OnDistanceTestResult(bool status);

private:
    void OnUploadCalibrateInfo(const QJsonObject &request, const Reply &reply);
    void processTriggerStationTest(const Reply &reply);

    ZAVServerApi m_api;
    // Distance tests started from this page whose event has not come yet.
    std::vector<uint64_t> m_stationTests;
};
