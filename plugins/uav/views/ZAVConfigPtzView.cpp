/*
 * Offers three gimbal commands, each of which runs one operation of the configurer and passes it
 * the reply to answer with. Only fine tuning takes anything from the request.
 */
#include "ZAVConfigPtzView.h"

#include "ZAVPtzConfiger.h"

namespace {

const char *const kConfiger = "gimbal configurer";

} // namespace

ZAVConfigPtzView::ZAVConfigPtzView(QWebSocket *socket, QObject *parent)
    : ZAVUavView(socket, parent, QStringLiteral("ZAVConfigPtzView"), "aircraft")
{
    if (!HasDevice())
        return;
    // The gimbal configurer tells the page nothing on its own: no events to relay.
    const auto run = [this](const Reply &reply, const std::function<void(ZAVPtzConfiger &, const Reply &)> &fn) {
        // Each handler stores its own copy of this helper, so it remains usable after the
        // constructor returns; it holds this, so the handlers must not outlive the view.
        WithManager<ZAVPtzConfiger>(reply, &ZAVUavDevice::ptz_configer, kConfiger, fn);
    };
    SetCommandTable({
        {"DoCail", ZAVCommandTable::kEveryVocabulary,
         [run](const QJsonObject &, const Reply &reply) {
             run(reply, [](ZAVPtzConfiger &c, const Reply &w) { c.DoCail(w); });
         }},
        {"EraseCailData", ZAVCommandTable::kEveryVocabulary,
         [run](const QJsonObject &, const Reply &reply) {
             run(reply, [](ZAVPtzConfiger &c, const Reply &w) { c.EraseCailData(w); });
         }},
        {"DoFineTurning", ZAVCommandTable::kEveryVocabulary,
         [run](const QJsonObject &request, const Reply &reply) {
             run(reply, [value = FineTuning(request)](ZAVPtzConfiger &c, const Reply &w) { c.DoFineTurning(value, w); });
         }},
    });
}

ZAVConfigPtzView::~ZAVConfigPtzView() = default;

QJsonObject ZAVConfigPtzView::FineTuning(const QJsonObject &request)
{
    // Given {"CTRL_TYPE": 1, "AXIS_TYPE": "2", "X": 5}, the result is {"ctrl_type": 1,
    // "axis_type": "2"}.
    QJsonObject value;
    const std::pair<const char *, const char *> keys[] = {{"CTRL_TYPE", "ctrl_type"}, {"AXIS_TYPE", "axis_type"}};
    for (const auto &key : keys) {
        const QJsonValue given = request.value(QLatin1String(key.first));
        // A JSON null is not undefined, so it is copied as null.
        if (!given.isUndefined())
            value.insert(QLatin1String(key.second), given);
    }
    return value;
}
