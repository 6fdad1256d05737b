// The region-code operations of the aircraft device object.
#include "ZAVUavDevice.h"

#include "ZAVAppModel.h"
#include "ZAVAreaCode.h"
#include "ZAVControllerCommandSet.h"
#include "ZAVWifiCommandSet.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include "ZAVLogger.h"

#include <limits>

namespace {

// The flight controller holds its region as a number, the radio modules as text; hence the two
// sets of getters and setters below.
const MODULE_ID kFlyCtrl(3, 6);
const MODULE_ID kWifi(7, 0);
const MODULE_ID kHdvt(9, 0);
// Only written to, as the second choice when kHdvt does not take the code; the current region is
// read from kHdvt.
const MODULE_ID kSdrAgent(9, 4);

// Shared by all radio writes. A fallback is a new request with the full limits again, so a write
// that falls back can take twice as long before it ends.
constexpr int kWriteTries = 5;
constexpr int kWriteTimeoutMs = 800;

// The region code goes into fixed 3- and 4-byte fields of the modules and comes from a server:
// only two ASCII letters are a code.
bool IsRegionCode(const QByteArray &code)
{
    // Refuses an empty code as well as a longer one such as "USA". Lower case passes, so "us" is
    // accepted as it stands; callers that need capitals convert beforehand.
    if (code.size() != 2)
        return false;
    // Compared by range, so the result does not depend on the locale and bytes above 0x7F are
    // refused.
    for (const char c : code) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

uint64_t CodeFieldValue(const AG_COUNTRY &record)
{
    // The first byte is the lowest: 0x34, 0x12 and then zeros give 0x1234. The cast to uint8_t
    // comes before the widening because char may be signed, and a byte such as 0x9C would
    // otherwise fill all the higher bits with ones.
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(record.code); ++i)
        value |= uint64_t(static_cast<uint8_t>(record.code[i])) << (8 * i);
    return value;
}

AG_COUNTRY CountryRequest(uint8_t operation, uint64_t value)
{
    // The inverse of CodeFieldValue: 0x1234 is stored as 0x34, 0x12 and then zeros. Bytes of the
    // value beyond the field are dropped. A read passes 0, which leaves the field clear.
    AG_COUNTRY request{};
    request.operation = operation;
    for (size_t i = 0; i < sizeof(request.code); ++i)
        request.code[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return request;
}

} // namespace

void ZAVUavDevice::SetCountryCode()
{
    // Reads the region from the flight controller, the WiFi module and the image link, and writes
    // only where it differs from the app's country_type. The three run independently: an error in
    // one does not hold up the others.
    const QByteArray bytes = AppModel().valueAt("country_type").toUpper().toLocal8Bit();
    if (bytes.isEmpty()) {
        ZAV_LOG(Info) << "C################## size is 0";
        return;
    }
    if (!IsRegionCode(bytes)) {
        ZAV_LOG(Error) << "country_type is not a two-letter region code";
        return;
    }
    // Captured by value, as the answers may come after this method has returned. The lambdas hold
    // a bare this; the getters call them only from inside callbacks wrapped by life.Guard.
    const QString wanted = QString::fromLocal8Bit(bytes);
    GetFlyCtrlCountryCode([this, wanted](bool ok, uint64_t value) { CompareFlyCtrlCountryCode(ok, value, wanted); });
    GetWifiCountryCode([this, wanted](bool ok, const QString &code) {
        // An empty code from the module counts as an error, so a radio that reports no region is
        // not given one.
        if (!ok || code.isEmpty() || wanted.isEmpty()) {
            ZAV_LOG(Error) << "GetWifiCountryCode error";
            return;
        }
        if (code.toUpper() != wanted.toUpper())
            SetWifiCountryCode(wanted.toUpper().toLocal8Bit());
    });
    GetImageTransferCountryCode([this, wanted](bool ok, const QString &code) {
        if (!ok || code.isEmpty() || wanted.isEmpty()) {
            ZAV_LOG(Error) << "GetImageTransferCountryCode error";
            return;
        }
        if (code.toUpper() != wanted.toUpper())
            SetImageTransferCountryCodeToHdvt(wanted.toUpper().toLocal8Bit());
    });
}

void ZAVUavDevice::CompareFlyCtrlCountryCode(bool ok, uint64_t value, const QString &wanted)
{
    // Has to be tested before the value: a timeout arrives with the largest uint64_t, which would
    // get past the test for zero.
    if (!ok) {
        ZAV_LOG(Error) << "GetFlyCtrlCountryCode error";
        return;
    }
    // A flight controller that reports no region keeps it.
    if (value == 0)
        return;
    // Narrowed to the low 32 bits, the type the area code table works with. The comparison is
    // case-sensitive and relies on wanted already being upper case, as SetCountryCode makes it.
    if (GetAreaCodeStrByValue(static_cast<int32_t>(static_cast<uint32_t>(value))) == wanted)
        return;
    const int32_t number = GetAreaCodeValueByStr(wanted);
    // Zero or less means there is no usable number for these letters. Stopping here also keeps a
    // negative one from widening: -1 as uint64_t would be all ones.
    if (number <= 0) {
        ZAV_LOG(Error) << "GetAreaCodeValueByStr ret invaild data";
        return;
    }
    SetFlyCtrlCountryCode(uint64_t(number), [](bool written, int code) {
        if (written)
            ZAV_LOG(Info) << "SetFlyCtrlCountryCode Success";
        else
            ZAV_LOG(Error) << QStringLiteral("SetFlyCtrlCountryCode return error, ret code:%1").arg(code);
    });
}

void ZAVUavDevice::GetFlyCtrlCountryCode(std::function<void(bool ok, uint64_t code)> callback)
{
    // The callback is called without a test, so it must not be empty. Both failure and timeout
    // pass false; the value beside it is then no region.
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<AG_COUNTRY> callbacks;
    callbacks.success = life.Guard([callback](const AG_COUNTRY &reply) {
        ZAV_LOG(Info) << "get C################## success!!!";
        callback(true, CodeFieldValue(reply));
    });
    callbacks.failure = life.Guard([callback](int code, const AG_COUNTRY *) {
        ZAV_LOG(Error) << QStringLiteral("get C################## failed!!! Error Code: %1").arg(code);
        callback(false, 0);
    });
    callbacks.timeout = life.Guard([callback]() {
        ZAV_LOG(Error) << "get C################## timeout!!!";
        callback(false, std::numeric_limits<uint64_t>::max());
    });
    ZAVControllerCommandSet(Attribute().sender, kFlyCtrl, Attribute().cmd_io, life.Hook())
        .RequestAgCountry(CountryRequest(AG_COUNTRY::kGet, 0), callbacks);
}

void ZAVUavDevice::SetFlyCtrlCountryCode(uint64_t code, std::function<void(bool ok, int code)> callback)
{
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<AG_COUNTRY> callbacks;
    // The callback is optional: without one the write is still sent, but its outcome is not
    // reported.
    if (callback) {
        callbacks.success = life.Guard([callback](const AG_COUNTRY &) { callback(true, 0); });
        callbacks.failure = life.Guard([callback](int error, const AG_COUNTRY *) { callback(false, error); });
        // A timeout has no error code from the module, so -1 is passed in its place.
        callbacks.timeout = life.Guard([callback]() { callback(false, -1); });
    }
    ZAVControllerCommandSet(Attribute().sender, kFlyCtrl, Attribute().cmd_io, life.Hook())
        .RequestAgCountry(CountryRequest(AG_COUNTRY::kSet, code), callbacks);
}

void ZAVUavDevice::GetWifiCountryCode(std::function<void(bool ok, QString code)> callback)
{
    // As with the flight controller's getter, the callback must be set. Failure and timeout both
    // give false with an empty string, and only the log tells them apart.
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<tagGET_COUNTRY_CODE> callbacks;
    callbacks.success = life.Guard([callback](const tagGET_COUNTRY_CODE &reply) {
        ZAV_LOG(Info) << "get WIFI C################## success!!!";
        callback(true, reply.Text());
    });
    callbacks.failure = life.Guard([callback](int code, const tagGET_COUNTRY_CODE *) {
        ZAV_LOG(Error) << QStringLiteral("get WIFI C################## failed!!! Error Code: %1").arg(code);
        callback(false, QString());
    });
    callbacks.timeout = life.Guard([callback]() {
        ZAV_LOG(Error) << "get WIFI C################## timeout!!!";
        callback(false, QString());
    });
    ZAVWifiCommandSet(Attribute().sender, kWifi, Attribute().cmd_io, life.Hook()).GetCountryCode(callbacks);
}

void ZAVUavDevice::GetImageTransferCountryCode(std::function<void(bool ok, QString code)> callback)
{
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<tagGET_COUNTRY_CODE> callbacks;
    callbacks.success = life.Guard([callback](const tagGET_COUNTRY_CODE &reply) {
        ZAV_LOG(Info) << "get C################## success!!!";
        callback(true, reply.Text());
    });
    callbacks.failure = life.Guard([callback](int code, const tagGET_COUNTRY_CODE *) {
        ZAV_LOG(Error) << QStringLiteral("get C################## failed!!! Error Code: %1").arg(code);
        callback(false, QString());
    });
    callbacks.timeout = life.Guard([callback]() {
        ZAV_LOG(Error) << "get C################## timeout!!!";
        callback(false, QString());
    });
    // The image link is read with the WiFi command set, only addressed to kHdvt instead of kWifi.
    ZAVWifiCommandSet(Attribute().sender, kHdvt, Attribute().cmd_io, life.Hook()).GetCountryCode(callbacks);
}

bool ZAVUavDevice::SendRadioWrite(const MODULE_ID &receiver, const QByteArray &code, bool newCommand,
                                  std::function<void()> success, std::function<void(int code)> failure,
                                  std::function<void()> timeout)
{
    // False means nothing was sent and none of the three callbacks will run, so a refused code
    // does not start a fallback either. True means only that the request was handed over; its
    // outcome comes through the callbacks, which are called untested and must all be set.
    if (code.isEmpty())
        return false;
    if (!IsRegionCode(code)) {
        ZAV_LOG(Error) << "refused a region code that is not two letters";
        return false;
    }
    const ZAVLifeWatch life = m_life.Watch();
    Callbacks<uint8_t> callbacks;
    callbacks.success = life.Guard([success](const uint8_t &) { success(); });
    callbacks.failure = life.Guard([failure](int error, const uint8_t *) { failure(error); });
    callbacks.timeout = life.Guard(std::move(timeout));
    const QString letters = QString::fromLatin1(code);
    ZAVWifiCommandSet set(Attribute().sender, receiver, Attribute().cmd_io, life.Hook());
    // Two different messages carry the same letters; callbacks, tries and timeout are the same for
    // both.
    if (newCommand)
        set.SetNewCountryCode(tagWIFI_SET_NEW_COUNTRY_CODE::Make(letters), callbacks, kWriteTries, kWriteTimeoutMs);
    else
        set.SetCountryCode(tagWIFI_SET_COUNTRY_CODE::Make(letters), callbacks, kWriteTries, kWriteTimeoutMs);
    return true;
}

void ZAVUavDevice::SetImageTransferCountryCodeToHdvt(const QByteArray &code)
{
    // Tries kHdvt first; an error and a timeout both lead on to the SDR agent with the same code,
    // which is why the lambdas keep a copy of it. Success ends the chain.
    SendRadioWrite(
        kHdvt, code, false, []() { ZAV_LOG(Info) << "set HDVT C################## success!!!"; },
        [this, code](int error) {
            ZAV_LOG(Info) << QStringLiteral("set HDVT C################## failed!!! Error Code: %1").arg(error);
            SetImageTransferCountryCodeToSdrAgent(code);
        },
        [this, code]() {
            ZAV_LOG(Info) << "set HDVT C################## timeout!!!";
            SetImageTransferCountryCodeToSdrAgent(code);
        });
}

void ZAVUavDevice::SetImageTransferCountryCodeToSdrAgent(const QByteArray &code)
{
    // The end of the image link's chain: a failure here is only logged, with no further attempt
    // and no word to the caller.
    SendRadioWrite(
        kSdrAgent, code, false, []() { ZAV_LOG(Info) << "set SDR C################## success!!!"; },
        [](int error) {
            ZAV_LOG(Info) << QStringLiteral("set SDR C################## failed!!! Error Code: %1").arg(error);
        },
        []() { ZAV_LOG(Info) << "set SDR C################## timeout!!!"; });
}

void ZAVUavDevice::SetWifiCountryCode(const QByteArray &code)
{
    // Here the fallback changes the command, not the module: the new message first, then the old
    // one, both to kWifi.
    SendRadioWrite(
        kWifi, code, true, []() { ZAV_LOG(Info) << "set New WIFI C################## success!!!"; },
        [this, code](int error) {
            ZAV_LOG(Info) << QStringLiteral("set New WIFI C################## failed!!! Error Code: %1").arg(error);
            SetWifiCountryCodeWithOldMethod(code);
        },
        [this, code]() {
            ZAV_LOG(Info) << "set New WIFI C################## timeout!!!";
            SetWifiCountryCodeWithOldMethod(code);
        });
}

void ZAVUavDevice::SetWifiCountryCodeWithOldMethod(const QByteArray &code)
{
    // Last step for WiFi. It must not call back into SetWifiCountryCode, or a module that refuses
    // both commands would be asked without end.
    SendRadioWrite(
        kWifi, code, false, []() { ZAV_LOG(Info) << "set OLD WIFI C################## success!!!"; },
        [](int error) {
            ZAV_LOG(Info) << QStringLiteral("set OLD WIFI C################## failed!!! Error Code: %1").arg(error);
        },
        []() { ZAV_LOG(Info) << "set OLD WIFI C################## timeout!!!"; });
}
