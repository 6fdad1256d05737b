/*
 * Serves one calibration page by passing its commands to the cloud client, the perception manager
 * or the aircraft. The constructor connects the outcome signal and fills the command table. The
 * station test takes the longest path: the user token is checked, the cloud is asked about the
 * whitelist, and only then is the aircraft looked up again and the test started. Its request then
 * waits in m_stationTests until the outcome signal settles it.
 */
#include "ZAVVisionCalibrationView.h"

#include "ZAVAppModel.h"
#include "ZAVPerceiveMgr.h"

#include "ZAVLogger.h"

namespace {

const char *const kPerception = "perception manager";

} // namespace

ZAVVisionCalibrationView::ZAVVisionCalibrationView(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVVisionCalibrationView"), "aircraft")
{
    // A page opened for an aircraft that has already gone stops here, with no signal connected and
    // no commands registered. The pointer is local, so the page does not keep the aircraft alive.
    const std::shared_ptr<ZAVUavDevice> device = Device();
    if (!device)
        return;
    // Every page of the aircraft hears the outcome, whichever page started the test.
    if (device->perceive_mgr)
        connect(device->perceive_mgr.get(), &ZAVPerceiveMgr::sigDistanceTestResult, this,
                &ZAVVisionCalibrationView::OnDistanceTestResult);
    SetCommandTable({
        {"upload_calibrate_info", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) { OnUploadCalibrateInfo(request, reply); }},
        {"trigger_station_test", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &, const Reply &reply) { processTriggerStationTest(reply); }},
        {"transfer_calibrate_result_file", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             WithManager<ZAVPerceiveMgr>(reply, &ZAVUavDevice::perceive_mgr, kPerception,
                                         [request](ZAVPerceiveMgr &m, const Reply &w) { m.TransCaliFile(request, w); });
         }},
        {"enter_low_power", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             WithDevice(reply, [request](ZAVUavDevice &d, const Reply &w) { d.EnterLowPower(request, w); });
         }},
        {"exit_low_power", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             WithDevice(reply, [request](ZAVUavDevice &d, const Reply &w) { d.ExitLowPower(request, w); });
         }},
    });
}

ZAVVisionCalibrationView::~ZAVVisionCalibrationView() = default;

// For example "AB" becomes "QUI=", and an empty text gives an empty record. Base64 output is plain
// ASCII, so reading it back as Latin-1 loses nothing.
QString ZAVVisionCalibrationView::EncodedRecord(const QString &info)
{
    return QString::fromLatin1(info.toLatin1().toBase64());
}

void ZAVVisionCalibrationView::OnUploadCalibrateInfo(const QJsonObject &request, const Reply &reply)
{
    // A missing INFO, or one that is not a string, reads as empty and is still sent.
    const QString record = EncodedRecord(request.value(QStringLiteral("INFO")).toString());
    // The server client ends with the view: no answer comes for a page that has gone.
    m_api.ApiCalibrationInfo(record, AppModel().valueAt("device_token"), [reply](bool ok, const QJsonObject &result) {
        if (ok) {
            reply(QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}});
            return;
        }
        // On failure the page gets the fields of the cloud's answer too, with ERROR overwritten;
        // on success it gets ERROR alone.
        QJsonObject failure = result;
        failure.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
        reply(failure);
    });
}

void ZAVVisionCalibrationView::processTriggerStationTest(const Reply &reply)
{
    const QString token = AppModel().valueAt("user_token");
    if (token.isEmpty()) {
        ZAV_LOG(Error) << "user token is empty!";
        reply(Failure(QStringLiteral("user token is empty")));
        return;
    }
    m_api.IsUserInVisionWhiteList(token, [this, reply](bool listed) {
        if (!listed) {
            ZAV_LOG(Error) << "user not in whitelist!";
            reply(Failure(QStringLiteral("user not in whitelist")));
            return;
        }
        // The whitelist answer comes later than the request, so the aircraft and its perception
        // manager are checked now rather than before asking.
        const std::shared_ptr<ZAVUavDevice> device = Device();
        if (!device) {
            reply(Failure(GoneMessage()));
            return;
        }
        if (!device->perceive_mgr) {
            ZAV_LOG(Error) << "m_pDevice->m_PerceiveMgr is null";
            reply(Failure(QStringLiteral("this aircraft has no %1").arg(QLatin1String(kPerception))));
            return;
        }
        ZAV_LOG(Info) << "DoDistanceTest...";
        // Answered by the event; only an aircraft that goes first leaves a failure reply.
        m_stationTests.push_back(Await(reply));
        // Started only after the request is in m_stationTests, so an outcome signalled from inside
        // this call would still find it there.
        device->perceive_mgr->DoDistanceTest();
    });
}

void ZAVVisionCalibrationView::OnDistanceTestResult(bool status)
{
    WriteWebJSON(QJsonObject{{QStringLiteral("EVENT"), QStringLiteral("distance_test_result")},
                             {QStringLiteral("Status"), status}});
    // One outcome settles all requests waiting on this page: two tests asked for before it arrives
    // are both closed by it. A page that started none just sends the event.
    for (const uint64_t id : m_stationTests)
        Settled(id);
    // Emptied so that the next outcome does not settle the same ids again.
    m_stationTests.clear();
}
