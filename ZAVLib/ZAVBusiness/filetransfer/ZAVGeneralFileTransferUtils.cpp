/*
 * Picks the module of a device that log-export transfers address, by running the device's
 * attributes through an ordered chain of rules. Choose holds the whole chain and reads its name
 * lists from the key store on each call, so a changed setting counts from the next call. The two
 * public wrappers log the choice and differ in what they return, a ready command set or the bare
 * endpoint.
 */
#include "ZAVGeneralFileTransferUtils.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QStringList>

const char *const ZAVGeneralFileTransferUtils::kNameListKeys[10] = {
    "log_receiver_names_a", "log_receiver_names_b", "log_receiver_names_c", "log_receiver_names_d",
    "log_receiver_names_e", "log_receiver_names_f", "log_receiver_names_g", "log_receiver_names_h",
    "log_receiver_names_i", "log_receiver_names_j"};

namespace {

// A missing setting or an empty name never matches. The comparison is case-sensitive and ignores
// blanks around an entry, so "P1, P2" matches the name "P2".
bool InList(int list, const QString &name)
{
    const QString key = QLatin1String(ZAVGeneralFileTransferUtils::kNameListKeys[list]);
    if (name.isEmpty() || !ZAVKeyStore::Has(key))
        return false;
    const QStringList names = QString::fromUtf8(ZAVKeyStore::Key(key)).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &n : names)
        if (n.trimmed() == name)
            return true;
    return false;
}

bool ControllerKind(const QString &id)
{
    return id.startsWith(QLatin1String("jk")) || id.endsWith(QLatin1String("jk")) ||
           id.startsWith(QLatin1String("ej")) || id.startsWith(QLatin1String("oz"));
}

// The values index kNameListKeys (A is 0, J is 9), so both must keep the same order.
enum List { A, B, C, D, E, F, G, H, I, J };

} // namespace

MODULE_ID ZAVGeneralFileTransferUtils::Choose(const tagDEVICE_ATTRIBUTE &attribute, bool upperCase, QString *logText)
{
    const QString &name = attribute.device_name;
    const QString &type = attribute.product_type;
    const QString &id = attribute.hardware_id;
    struct Pick
    {
        uint32_t type;
        uint32_t index;
        const char *text;
    };
    Pick pick{0x1d, 0x00, "0x1d 0x00"};
    // This branch is closed: a hardware id such as "jk01" whose name stands only in list C gets
    // 0x1d 0x03 from the inner else and never reaches the rule for C.
    if (ControllerKind(id)) {
        if (InList(A, name))
            pick = {0x06, 0x00, "0x06 0x00"};
        else if (InList(B, name))
            pick = {0x14, 0x06, "0x14 0x06"};
        else
            pick = {0x1d, 0x03, "0x1d 0x03"};
    } else if (id.startsWith(QLatin1String("yf"))) {
        pick = {0x1d, 0x02, "0x1d 0x02"};
    } else if (InList(C, name)) {
        // A name in list E counts only with type "Vtx"; with another type the search goes on to
        // list F and beyond.
        pick = {0x1d, 0x05, "0x1d 0x05"};
    } else if (InList(D, name) || (InList(E, name) && type == QLatin1String("Vtx"))) {
        pick = {0x1d, 0x02, "0x1d 0x02"};
    } else if (InList(F, name)) {
        pick = {0x0f, 0x07, "0x0F 0x07"};
    } else if (InList(G, name)) {
        pick = {0x1d, 0x02, "0x1d 0x02"};
    } else if (InList(H, name) || (InList(I, name) && type == QLatin1String("Vrx"))) {
        pick = {0x1d, 0x03, upperCase ? "0x1D 0x03" : "0x1d 0x03"};
    } else if (InList(J, name)) {
        pick = {0x0b, 0x05, "0x0b 0x05"};
    }
    if (logText)
        *logText = QStringLiteral("set common log expoter receiver: ") + QLatin1String(pick.text);
    return MODULE_ID(pick.type, pick.index);
}

std::shared_ptr<ZAVGeneralCommandSet> ZAVGeneralFileTransferUtils::GetGeneralCommand(
    const tagDEVICE_ATTRIBUTE &attribute)
{
    // The receiver (29, 0) equals the default 0x1d 0x00 and is replaced below by the chosen one.
    auto set = std::make_shared<ZAVGeneralCommandSet>(MODULE_ID(10, 0), MODULE_ID(29, 0), attribute.cmd_io,
                                                      [] { return true; });
    QString text;
    set->SetReceiver(Choose(attribute, true, &text));
    ZAV_LOG(Info) << text;
    return set;
}

MODULE_ID ZAVGeneralFileTransferUtils::GetGeneralModuleId(const tagDEVICE_ATTRIBUTE &attribute)
{
    QString text;
    const MODULE_ID id = Choose(attribute, false, &text);
    ZAV_LOG(Info) << text;
    return id;
}
