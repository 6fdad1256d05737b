/*
 * Registers one command that writes the consent status and one that reads it. Both run on the
 * aircraft's tracker through WithManager, and the tracker replies through the function it is
 * given.
 */
#include "ZAVConfigSdkDataTrackView.h"

#include "ZAVSdkEventTrack.h"

namespace {

const char *const kTracker = "SDK event tracker";

} // namespace

ZAVConfigSdkDataTrackView::ZAVConfigSdkDataTrackView(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVConfigSdkDataTrackView"), "aircraft")
{
    // Without a device neither command is registered.
    if (!HasDevice())
        return;
    // The tracker has no events for the page.
    SetCommandTable({
        {"set_auth_status", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &request, const Reply &reply) {
             // A missing "VALUE", or one that is not an object, reaches the tracker as an empty
             // object.
             WithManager<ZAVSdkEventTrack>(reply, &ZAVUavDevice::sdk_event_track, kTracker,
                                           [value = request.value(QStringLiteral("VALUE")).toObject()](
                                               ZAVSdkEventTrack &t, const Reply &w) { t.SetAuthStatus(value, w); });
         }},
        {"get_auth_status", ZAVCommandTable::kEveryVocabulary,
         [this](const QJsonObject &, const Reply &reply) {
             // Nothing is read from the request.
             WithManager<ZAVSdkEventTrack>(reply, &ZAVUavDevice::sdk_event_track, kTracker,
                                           [](ZAVSdkEventTrack &t, const Reply &w) { t.GetAuthStatus(w); });
         }},
    });
}

ZAVConfigSdkDataTrackView::~ZAVConfigSdkDataTrackView() = default;
