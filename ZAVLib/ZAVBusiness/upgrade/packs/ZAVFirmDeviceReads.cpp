/*
 * Sends read requests to a device and turns the success, failure and time-out callbacks into one
 * yes-or-no answer. ReadFirmPackCfg gathers the configuration by issuing itself again from its
 * success callback until nothing more is announced, and ReadFirmPackRecord adds the signature
 * check and the parsing on top. The callbacks hold plain pointers to the attribute, buffer and
 * record, so they are guarded by the owner's life watch.
 */
#include "ZAVFirmDeviceReads.h"

#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVSignedImage.h"
#include "tagFIRM_PACK_CFG_INFO2.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <memory>

void ZAVFirmDeviceReads::ReadFirmPackCfg(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch,
                                         const MODULE_ID &target, QByteArray *buffer, const CfgLimits &limits,
                                         std::function<void(bool)> whole)
{
    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = 1;
    // The buffer's size serves as the read position: starting empty with full 1000-byte chunks,
    // the requests carry 0, 1000, 2000 and so on. The caller must therefore not change the buffer
    // during the read.
    request.value1 = static_cast<uint32_t>(buffer->size());
    request.value2 = static_cast<uint32_t>(limits.chunkBytes);

    Callbacks<tagRequestCFGCmdAck2> c;
    c.success = watch.Guard([attribute, watch, target, buffer, limits, whole](const tagRequestCFGCmdAck2 &ack) {
        // The reader already took no more data than the answer carries.
        buffer->append(ack.data);
        // Tested before the bound, so a last chunk that reaches maxBytes still completes the read.
        if (ack.more.Value() == 0) {
            whole(true);
            return;
        }
        // An empty chunk would leave the position where it is and repeat the same request
        // endlessly. The bound is checked after appending, so the buffer can end somewhat above
        // it.
        if (ack.data.isEmpty() || buffer->size() >= limits.maxBytes) {
            ZAV_LOG(Error) << QStringLiteral("GetDevFirmPackCfgInfo refused!!! target module: %1(%2), %3 bytes read, "
                                             "%4 more announced")
                                  .arg(target.type)
                                  .arg(target.index)
                                  .arg(buffer->size())
                                  .arg(ack.more.Value());
            whole(false);
            return;
        }
        // The tries and the time-out start afresh for the next chunk; they do not limit the
        // transfer as a whole.
        ReadFirmPackCfg(attribute, watch, target, buffer, limits, whole);
    });
    c.failure = watch.Guard([target, whole](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG(Error) << QStringLiteral("GetDevFirmPackCfgInfo failed!!! target module: %1(%2), retcode: 0x%3")
                              .arg(target.type)
                              .arg(target.index)
                              .arg(code & 0xFF, 2, 16, QLatin1Char('0'));
        whole(false);
    });
    c.timeout = watch.Guard([target, whole]() {
        ZAV_LOG(Error) << QStringLiteral("GetDevFirmPackCfgInfo timeout!!! target module: %1(%2)")
                              .arg(target.type)
                              .arg(target.index);
        whole(false);
    });
    ZAVGeneralCommandSet(attribute->sender, target, attribute->cmd_io, watch.Hook())
        .GetFirmPackVersionInfo(request, c, limits.tries, limits.timeoutMs);
}

void ZAVFirmDeviceReads::ReadFirmPackRecord(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch,
                                            const MODULE_ID &target, QByteArray *buffer, const CfgLimits &limits,
                                            tagFIRM_PACK_CFG_INFO2 *record, std::function<void(bool)> parsed)
{
    // This callback needs no guard of its own, since ReadFirmPackCfg calls it only from guarded
    // callbacks.
    ReadFirmPackCfg(attribute, watch, target, buffer, limits, [target, buffer, record, parsed](bool whole) {
        if (!whole) {
            record->Reset();
            parsed(false);
            return;
        }
        if (!IsFileSignCheckOk(*buffer)) {
            ZAV_LOG(Error) << QStringLiteral("IsFileSignCheckOk failed!!! target module: %1(%2)")
                                  .arg(target.type)
                                  .arg(target.index);
            record->Reset();
            parsed(false);
            return;
        }
        // Parsing comes only after the signature check, so the record is never filled from a
        // configuration that failed it.
        record->ParseFirmPackCfg(GetSignFilePayload(*buffer));
        parsed(true);
    });
}

void ZAVFirmDeviceReads::GetConnectDevProductType(tagDEVICE_ATTRIBUTE *attribute, const ZAVLifeWatch &watch,
                                                  int tries, int timeoutMs, std::function<void(bool)> released)
{
    // The three callbacks share one function object, so whichever arrives uses the same answer and
    // whatever it captured is not copied for each.
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(released));
    Callbacks<tagDEVICE_VERSION_INFO> c;
    c.success = watch.Guard([answer](const tagDEVICE_VERSION_INFO &info) { (*answer)(info.IsRelease()); });
    c.failure = watch.Guard([answer](int, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG(Error) << "GetConnectDevProductType failed!!!";
        (*answer)(false);
    });
    c.timeout = watch.Guard([answer]() {
        ZAV_LOG(Error) << "GetConnectDevProductType timeout!!!";
        (*answer)(false);
    });
    ZAVGeneralCommandSet(attribute->sender, attribute->module, attribute->cmd_io, watch.Hook())
        .GetDeviceVersion(c, tries, timeoutMs);
}
