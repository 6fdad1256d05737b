// The queries of the second identifier: each picks its endpoint, sends one request, turns the
// reply into fields of the attribute record (or of the pack configuration) and ends in its done
// callback exactly once.
#include "IProductConfig.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVSecondIdentifier.h"
#include "ZAVSignedImage.h"
#include "ZAVVersionText.h"
#include "ZAVWireReader.h"

namespace {

const QString kPlaceholderText = QStringLiteral("00.00.0000");

// Request kinds of general command 0x4F.
constexpr uint8_t kPackCfgChunk = 1;
constexpr uint8_t kPackageVersion = 4;
// The most bytes one configuration request asks for. The next offset comes from the bytes that
// really arrived, so a device may send shorter chunks without leaving gaps.
constexpr uint32_t kPackCfgChunkSize = 1000;

// Request bytes of general command 0x51.
constexpr uint8_t kSerialNumber = 0x01;
constexpr uint8_t kProductionSerial = 0x04;

// The version handed to the callback when a package query yields none: product without a package
// query, short reply, error or time-out. VersionDone has no success flag, so this value is the
// only sign of it.
tagVERSION Placeholder()
{
    return VersionFromText(kPlaceholderText, tagVERSION::kBuild16);
}

// An error code as at least two lower-case hexadecimal digits.
QString Hex2(int code)
{
    // The cast makes a negative code print as its 32-bit pattern: 5 becomes "05", -1 becomes
    // "ffffffff".
    return QStringLiteral("%1").arg(uint(code), 2, 16, QLatin1Char('0'));
}

// Bytes 1-16 of a version reply up to the first NUL.
QByteArray HardwareIdBytes(const tagDEVICE_VERSION_INFO &info)
{
    int length = 0;
    // The bound is tested before the byte is read, because an id that fills the whole field has no
    // NUL to stop at.
    while (length < int(sizeof(info.hardwareId)) && info.hardwareId[length] != '\0')
        ++length;
    return QByteArray(info.hardwareId, length);
}

} // namespace

// A product information reply is a two-byte little-endian length followed by the text: 03 00 41 42
// 43 gives "ABC". A reply too short for the length gives an empty array.
QByteArray ZAVSecondIdentifier::ProductInfoText(const std::vector<char> &reply)
{
    ZAVWireReader reader(reply);
    uint32_t length = 0;
    if (!reader.ReadLe(length, 2))
        return QByteArray();
    return reader.Take(length).RestBytes();
}

// Takes the text that ProductInfoText unpacks and drops every character that is not an ASCII
// letter or digit, wherever it stands. It does not stop at the first one: "1A-2 B" becomes "1A2B".
QString ZAVSecondIdentifier::ProductionSnText(const std::vector<char> &reply)
{
    QString out;
    for (const char c : ProductInfoText(reply)) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out += QLatin1Char(c);
    }
    return out;
}

QString ZAVSecondIdentifier::PackageVersionText(const tagRequestCFGCmdAck2 &reply)
{
    // Four bytes must be both declared and present, since field() reads indexes 0 to 3 unchecked.
    // The empty string tells GetPackageVersion to fall back to the placeholder.
    if ((reply.dataLength.Value() & 0xFF) < 4 || reply.data.size() < 4)
        return QString();
    auto field = [&reply](int i) {
        // Without the unsigned cast a byte from 128 up would print as a negative number where char
        // is signed.
        return QString::number(uint8_t(reply.data.at(i))).rightJustified(2, QLatin1Char('0'));
    };
    // The highest byte comes last in the reply, so the fields are read backwards: data bytes 10,
    // 0, 2, 1 give "01.02.0010".
    return QStringLiteral("%1.%2.%3%4").arg(field(3), field(2), field(1), field(0));
}

void ZAVSecondIdentifier::GetShotName(tagDEVICE_ATTRIBUTE &attribute, BoolDone done)
{
    // The emptiness test keeps a device without a name from matching a product that is not
    // configured. In this branch done runs before the method returns, so a caller must be ready
    // for an immediate callback.
    if (products.shotNameProduct.isEmpty() || attribute.device_name != products.shotNameProduct) {
        done(false);
        return;
    }
    generalCmdSet->SetReceiver(MODULE_ID(1, 4));
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = Watch().Guard([this, done](const tagDEVICE_VERSION_INFO &info) {
        // The record is fetched again when the reply is handled. Capturing the attribute reference
        // instead would require it to outlive the request.
        tagDEVICE_ATTRIBUTE &device = Record();
        QString shortName;
        for (const char c : info.hardwareId) {
            const auto byte = uint8_t(c);
            // The name ends at the first byte outside 0x30-0x7F, so a NUL, a space, a dot or a
            // hyphen all cut it: "AB12-C" is stored as "ab12". The unsigned copy makes the upper
            // limit work for bytes above 0x7F. If the first byte already fails, the subtype is
            // empty and done still gets true.
            if (byte < 0x30 || byte > 0x7F)
                break;
            shortName += QLatin1Char(c);
        }
        device.device_subtype = shortName.toLower();
        done(true);
    });
    callbacks.failure = Watch().Guard([this, done](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG_AS(name, Error) << QStringLiteral("get shot version failed!!! Error Code: %1").arg(code);
        done(false);
    });
    callbacks.timeout = Watch().Guard([this, done]() {
        ZAV_LOG_AS(name, Error) << "get shot version version timeout!!!";
        done(false);
    });
    generalCmdSet->GetDeviceVersion(callbacks, timing.shotNameTries, timing.shotNameTimeoutMs);
}

void ZAVSecondIdentifier::GetFcBoardId(tagDEVICE_ATTRIBUTE &attribute, BoolDone done)
{
    // The receiver is state of the command set that several queries share, so it has to be set
    // before the request goes out and not taken over from the query before.
    generalCmdSet->SetReceiver(MODULE_ID(3, 0));
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    callbacks.success = Watch().Guard([this, done](const tagDEVICE_VERSION_INFO &info) {
        tagDEVICE_ATTRIBUTE &device = Record();
        device.fc_version.FromNumber(info.appVersion.Value(), tagVERSION::kDotted4);
        device.fc_hardware_id = QString::fromLocal8Bit(HardwareIdBytes(info));
        done(true);
    });
    callbacks.failure = Watch().Guard([this, done](int code, const tagDEVICE_VERSION_INFO *) {
        ZAV_LOG_AS(name, Error) << QStringLiteral("get fc version failed!!! Error Code: %1").arg(code);
        done(false);
    });
    callbacks.timeout = Watch().Guard([this, done]() {
        ZAV_LOG_AS(name, Error) << "get fc version timeout!!!";
        done(false);
    });
    generalCmdSet->GetDeviceVersion(callbacks, timing.fcBoardTries, timing.fcBoardTimeoutMs);
}

void ZAVSecondIdentifier::GetUavSn(tagDEVICE_ATTRIBUTE &attribute, BoolDone done)
{
    generalCmdSet->SetReceiver(attribute.module);
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = Watch().Guard([this, done](const std::vector<char> &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        // Only a reply without any bytes counts as a failure. One whose length field is 0 stores
        // an empty serial number and still reports success.
        if (reply.empty()) {
            ZAV_LOG_AS(name, Error) << "GetSerialNumber success!!! but data size is 0";
            done(false);
            return;
        }
        device.sn = QString::fromLocal8Bit(ProductInfoText(reply));
        done(true);
    });
    callbacks.failure = Watch().Guard([this, done](int code, const std::vector<char> *) {
        ZAV_LOG_AS(name, Error) << QStringLiteral("GetSerialNumber failed!!! Error Code: 0x%1").arg(Hex2(code));
        done(false);
    });
    callbacks.timeout = Watch().Guard([this, done]() {
        ZAV_LOG_AS(name, Error) << "GetSerialNumber timeout!!!";
        done(false);
    });
    generalCmdSet->QueryProductInfo(kSerialNumber, callbacks);
}

void ZAVSecondIdentifier::GetProductionSn(tagDEVICE_ATTRIBUTE &attribute, BoolDone done)
{
    // The override is written into the record, not just used for this request, so it stays there
    // afterwards. Other products are asked at the module their record already names.
    if (products.productionSnProducts.contains(attribute.device_name))
        attribute.production_sn_module = MODULE_ID(3, 0);
    generalCmdSet->SetReceiver(attribute.production_sn_module);
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = Watch().Guard([this, done](const std::vector<char> &reply) {
        tagDEVICE_ATTRIBUTE &device = Record();
        if (reply.empty()) {
            ZAV_LOG_AS(name, Error) << "GetProductionSn success!!! but data size is 0";
            done(false);
            return;
        }
        device.production_sn = ProductionSnText(reply);
        done(true);
    });
    callbacks.failure = Watch().Guard([this, done](int code, const std::vector<char> *) {
        ZAV_LOG_AS(name, Error)
            << QStringLiteral("GetProductionSn failed!!! Error Code: 0x%1").arg(Hex2(code));
        done(false);
    });
    callbacks.timeout = Watch().Guard([this, done]() {
        ZAV_LOG_AS(name, Error) << "GetProductionSn timeout!!!";
        done(false);
    });
    generalCmdSet->QueryProductInfo(kProductionSerial, callbacks);
}

// The first matching branch decides the route, so a product in packageProducts is never asked
// through its product configuration. Three branches only choose endpoints and share the request
// below; the other two finish on their own and return.
void ZAVSecondIdentifier::GetPackageVersion(tagDEVICE_ATTRIBUTE &attribute, VersionDone done)
{
    const QString &device = attribute.device_name;
    MODULE_ID from(10, 1);
    MODULE_ID to;
    if (products.packageProducts.contains(device)) {
        to = MODULE_ID(8, 2);
    } else if (!products.packageWifiProduct.isEmpty() && device == products.packageWifiProduct) {
        to = MODULE_ID(7, 2);
    } else if (attribute.product_config && attribute.product_config->IsIdentifyThroughQueryModules()) {
        const IProductConfig::QueryModules query = attribute.product_config->GetQueryModules();
        // Here alone the host endpoint is replaced too; the two branches above keep the default
        // sender 10, 1.
        from = query.HostEndpoint;
        to = query.DeviceEndpoint;
    } else if (!products.packageCfgProduct.isEmpty() && device == products.packageCfgProduct) {
        // The read has no result flag: it leaves packCfg either parsed or reset, and the version
        // is taken from whichever state it ends in.
        GetFirmPackCfgInfo(Watch().Guard([this, done]() {
            done(VersionFromText(packCfg.version.text, tagVERSION::kBuild16));
        }));
        return;
    } else {
        done(Placeholder());
        return;
    }

    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = kPackageVersion;
    request.value1 = 0;
    request.value2 = 0xFFFFFFFFu;
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = Watch().Guard([done](const tagRequestCFGCmdAck2 &reply) {
        const QString text = PackageVersionText(reply);
        if (text.isEmpty()) {
            done(Placeholder());
            return;
        }
        ZAV_LOG(Info) << "pack info is:" << text;
        tagVERSION version = VersionFromText(text, tagVERSION::kBuild16);
        // Keeps the reply's own zero-padded text, so the displayed form does not depend on what
        // VersionFromText stores.
        version.text = text;
        done(version);
    });
    callbacks.failure = Watch().Guard([done](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG(Error)
            << QStringLiteral("GetPackageVersion failed!!! retcode: 0x%3").arg(Hex2(code));
        done(Placeholder());
    });
    callbacks.timeout = Watch().Guard([done]() {
        ZAV_LOG(Error) << "GetPackageVersion timeout!!!";
        done(Placeholder());
    });
    // A set for this one request: the engine keeps the callbacks once it is handed over.
    auto once = std::make_shared<ZAVGeneralCommandSet>(from, to, attribute.cmd_io, Watch().Hook());
    once->GetFirmPackVersionInfo(request, callbacks, timing.packageVersionTries, timing.packageVersionTimeoutMs);
}

// Requests one chunk; OnPackCfgChunk appends it and calls back here until the device announces no
// more. The same done travels through all rounds, and each round has its own tries and time-out.
void ZAVSecondIdentifier::GetFirmPackCfgInfo(Done done)
{
    tagGET_FIRM_PACK_VERSION_INFO request{};
    request.kind = kPackCfgChunk;
    // The bytes gathered so far are the next offset: chunks of 1000 and 400 bytes lead to requests
    // at 0, 1000 and 1400. A new read therefore has to begin with packCfgRaw empty.
    request.value1 = uint32_t(packCfgRaw.size());
    request.value2 = kPackCfgChunkSize;
    Callbacks<tagRequestCFGCmdAck2> callbacks;
    callbacks.success = Watch().Guard([this, done](const tagRequestCFGCmdAck2 &chunk) { OnPackCfgChunk(chunk, done); });
    callbacks.failure = Watch().Guard([this, done](int code, const tagRequestCFGCmdAck2 *) {
        ZAV_LOG_AS(name, Error)
            << QStringLiteral("GetDevFirmPackCfgInfo failed!!! retcode: 0x%3").arg(Hex2(code));
        EndPackCfgRead(done);
    });
    callbacks.timeout = Watch().Guard([this, done]() {
        ZAV_LOG_AS(name, Error) << "GetDevFirmPackCfgInfo timeout!!!";
        EndPackCfgRead(done);
    });
    generalCmdSet->GetFirmPackVersionInfo(request, callbacks, timing.packCfgTries, timing.packCfgTimeoutMs);
}

void ZAVSecondIdentifier::OnPackCfgChunk(const tagRequestCFGCmdAck2 &chunk, Done done)
{
    // The chunk's data is already bounded by its length field and by the bytes that came.
    packCfgRaw.append(chunk.data);
    if (chunk.more.Value() != 0) {
        // A device that keeps announcing more must keep delivering it, or the read would ask
        // for the same offset for ever.
        if (chunk.data.isEmpty()) {
            ZAV_LOG_AS(name, Error)
                << "GetDevFirmPackCfgInfo failed!!! more data announced but none sent, offset: " << packCfgRaw.size();
            EndPackCfgRead(done);
            return;
        }
        // Tested after the append and only while more is announced, so the buffer can exceed the
        // limit by the chunk just added before the read ends. Exactly kMaxPackCfgSize bytes may
        // still continue.
        if (packCfgRaw.size() > kMaxPackCfgSize) {
            ZAV_LOG_AS(name, Error)
                << "GetDevFirmPackCfgInfo failed!!! configuration larger than " << kMaxPackCfgSize << " bytes";
            EndPackCfgRead(done);
            return;
        }
        GetFirmPackCfgInfo(done);
        return;
    }
    // The signature can be checked only once the last chunk is in, and nothing is parsed before it
    // passes. A refused file leaves the same reset state as a broken read.
    if (IsFileSignCheckOk(packCfgRaw)) {
        packCfg.ParseFirmPackCfg(GetSignFilePayload(packCfgRaw));
    } else {
        ZAV_LOG_AS(name, Error) << "IsFileSignCheckOk failed!!!";
        packCfg = tagFIRM_PACK_CFG_INFO2();
    }
    done();
}

void ZAVSecondIdentifier::EndPackCfgRead(Done done)
{
    // The empty state: version 00.00.0000, no modules of an earlier read.
    packCfg = tagFIRM_PACK_CFG_INFO2();
    // Must follow the reset, because the callback from GetPackageVersion reads packCfg.version at
    // once.
    done();
}
