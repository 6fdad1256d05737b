// The aircraft's region code against the simulated flight controller, Wi-Fi module and image
// link: what is read, what is written and with which bytes, the fall-backs of the radio writes
// over each way a module can fail, and a device that goes while its requests are pending.
#include "UavDeviceFixture.h"

#include "LogRecords.h"
#include "ZAVAppModel.h"
#include "ZAVAreaCode.h"
#include "ZAVSimBarrier.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace uavtest;

namespace {

const QJsonArray kFc{3, 6};
const QJsonArray kWifi{7, 0};
const QJsonArray kHdvt{9, 0};
const QJsonArray kSdr{9, 4};

// Lines of the log holding text, once every line written before this call is in: the writer is
// asynchronous but keeps order, so a marker of our own that has arrived says the earlier ones have.
int CountLog(const QByteArray &text)
{
    static int markers = 0;
    const QByteArray marker = "uav region test: marker " + QByteArray::number(++markers) + " in";
    ZAV_LOG(Info) << marker.constData();
    EXPECT_TRUE(zavtest::HasLogLine(marker)) << "the log writer did not catch up";
    int n = 0;
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
        n += line.contains(text) ? 1 : 0;
    return n;
}

class UavRegionTest : public UavDeviceTest
{
protected:
    void SetUp() override
    {
        simArguments << "--handlers" << "fc" << "--handlers" << "wifi";
        UavDeviceTest::SetUp();
    }
    void TearDown() override
    {
        device.reset();
        AppModel().erase("country_type");
        UavDeviceTest::TearDown();
    }

    // A device object on the simulator's link; the modules hold these codes to begin with.
    void Make(const QString &wanted, qint64 fc, const QString &wifi, const QString &hdvt)
    {
        AppModel().setValue("country_type", wanted);
        ModuleFacts("fc", kFc, QJsonObject{{"country", fc}});
        ModuleFacts("wifi", kWifi, QJsonObject{{"country", wifi}});
        ModuleFacts("wifi", kHdvt, QJsonObject{{"country", hdvt}});
        device = std::make_shared<ZAVUavDevice>(Record(QStringLiteral("other")));
    }
    QStringList Payloads(int cmdSet, int cmdId, const QJsonArray &receiver) const
    {
        QStringList out;
        for (const QJsonObject &frame : Requests(cmdSet, cmdId, receiver))
            out << frame.value("payload").toString();
        return out;
    }
    // Writes: the flight controller's 0xAF operation 3, and the radio writes to one module.
    QStringList FcWrites() const
    {
        QStringList out;
        for (const QString &p : Payloads(3, 0xAF, kFc))
            if (p.startsWith("03"))
                out << p;
        return out;
    }
    QStringList RadioWrites(const QJsonArray &module) const
    {
        return Payloads(7, 0x18, module) + Payloads(7, 0x30, module);
    }

public:
    void Facts(const QJsonArray &module, const QJsonObject &facts) { ModuleFacts("wifi", module, facts); }

protected:
    // Lets every answer in and what it starts go out (reads, writes, fall-backs), then moves the
    // clock past every resend and time-out left.
    void Drain()
    {
        for (int i = 0; i < 4; ++i)
            Settle();
        RunOut();
    }

    // Drops the test's answer rules, keeping the barrier's question answered.
    void ClearRules()
    {
        sim.Command(QJsonObject{{"cmd", "clear"}});
    }

    std::shared_ptr<ZAVUavDevice> device;
};

} // namespace

// Every country of Debian's iso-codes data is in the table with its number, and nothing else is.
TEST(AreaCodeTable, MatchesTheStandardEntryByEntry)
{
    QFile file(QStringLiteral("/usr/share/iso-codes/json/iso_3166-1.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "iso-codes is not installed";
    const QJsonArray countries = QJsonDocument::fromJson(file.readAll()).object().value("3166-1").toArray();
    ASSERT_EQ(countries.size(), 249);
    EXPECT_EQ(AreaCodeTable().size(), 249);
    for (const QJsonValue &value : countries) {
        const QJsonObject country = value.toObject();
        const QString letters = country.value("alpha_2").toString();
        const int32_t number = country.value("numeric").toString().toInt();
        SCOPED_TRACE(letters.toStdString());
        EXPECT_EQ(GetAreaCodeValueByStr(letters), number);
        EXPECT_EQ(GetAreaCodeStrByValue(number), letters);
    }
}

TEST(AreaCodeTable, LookUpsOutsideTheTable)
{
    EXPECT_EQ(GetAreaCodeValueByStr(QString()), -1);
    EXPECT_EQ(GetAreaCodeValueByStr(QStringLiteral("us")), -1); // exact: the caller upper-cases
    EXPECT_EQ(GetAreaCodeValueByStr(QStringLiteral("USA")), -1);
    EXPECT_EQ(GetAreaCodeValueByStr(QStringLiteral("RS")), 688);
    EXPECT_EQ(GetAreaCodeStrByValue(-1), QString());
    EXPECT_EQ(GetAreaCodeStrByValue(0), QString());
    EXPECT_EQ(GetAreaCodeStrByValue(999), QString());
    EXPECT_EQ(GetAreaCodeStrByValue(248), QStringLiteral("AX"));
}

// Which modules are written, and with which bytes, from what they report.
TEST_F(UavRegionTest, WritesOnlyModulesThatDiffer)
{
    struct Case
    {
        const char *wanted;
        qint64 fc;
        const char *wifi;
        const char *hdvt;
        const char *fcWrite;   // payload of the 0xAF write, empty: none
        const char *wifiWrite; // payload of the 0x18 write
        const char *hdvtWrite; // payload of the 0x30 write
    };
    const Case cases[] = {
        // Lower case from the server, every module different.
        {"us", 156, "CN", "CN", "034803000000000000", "555300", "55530000555300000100"},
        // A module reporting the code in lower case agrees; 840 is "US".
        {"US", 840, "us", "US", "", "", ""},
        // A controller with no region keeps it.
        {"US", 0, "US", "US", "", "", ""},
        // A number the table does not know is rewritten.
        {"US", 999, "US", "US", "034803000000000000", "", ""},
        {"RS", 156, "RS", "CN", "03b002000000000000", "", "52530000525300000100"},
        {"CN", 840, "US", "CN", "039c00000000000000", "434e00", ""},
        // Two letters the table does not hold: the controller keeps its code, the radios do not.
        {"XX", 156, "CN", "CN", "", "585800", "58580000585800000100"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wanted);
        sim.ClearReceived();
        const int invalid = CountLog("GetAreaCodeValueByStr ret invaild data");
        Make(QString::fromLatin1(c.wanted), c.fc, QString::fromLatin1(c.wifi), QString::fromLatin1(c.hdvt));
        device->SetCountryCode();
        Drain();
        EXPECT_EQ(Payloads(3, 0xAF, kFc).value(0), QStringLiteral("040000000000000000"));
        EXPECT_EQ(Requests(7, 0x19, kWifi).size(), 1);
        EXPECT_EQ(Requests(7, 0x19, kHdvt).size(), 1);
        EXPECT_EQ(FcWrites(), *c.fcWrite ? QStringList{c.fcWrite} : QStringList());
        EXPECT_EQ(Payloads(7, 0x18, kWifi), *c.wifiWrite ? QStringList{c.wifiWrite} : QStringList());
        EXPECT_TRUE(Payloads(7, 0x30, kWifi).isEmpty());
        EXPECT_EQ(Payloads(7, 0x30, kHdvt), *c.hdvtWrite ? QStringList{c.hdvtWrite} : QStringList());
        EXPECT_TRUE(RadioWrites(kSdr).isEmpty());
        if (QByteArray(c.wanted) == "XX") {
            EXPECT_TRUE(WaitUntil([&]() { return CountLog("GetAreaCodeValueByStr ret invaild data") == invalid + 1; }, 0));
        }
        if (*c.fcWrite) {
            EXPECT_TRUE(WaitUntil([]() { return zavtest::HasLogLine("SetFlyCtrlCountryCode Success", 0); }, 0));
        }
        device.reset();
    }
}

// A region code that is not two ASCII letters reaches no module: one log line, no frame.
TEST_F(UavRegionTest, NoRegionCodeSendsNothing)
{
    const struct
    {
        QString wanted;
        const char *line;
    } cases[] = {
        {QString(), "C################## size is 0"},
        {QStringLiteral("USA"), "country_type is not a two-letter region code"},
        {QStringLiteral("1A"), "country_type is not a two-letter region code"},
        {QString::fromUtf8("\xc3\xa9s"), "country_type is not a two-letter region code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wanted.toStdString());
        const int before = CountLog(c.line);
        Make(c.wanted, 156, "CN", "CN");
        device->SetCountryCode();
        // Direct writes with bytes that are not a code send nothing either.
        device->SetWifiCountryCode(QByteArray());
        device->SetImageTransferCountryCodeToHdvt(QByteArray());
        device->SetImageTransferCountryCodeToHdvt(QByteArray("USA"));
        Drain();
        EXPECT_TRUE(WaitUntil([&]() { return CountLog(c.line) == before + 1; }, 0));
        EXPECT_TRUE(Requests(3).isEmpty());
        EXPECT_TRUE(Requests(7).isEmpty());
        device.reset();
    }
}

// A radio write that fails in any way goes once to its fall-back with the same code; the
// fall-back's own failure is only logged.
TEST_F(UavRegionTest, RadioWritesFallBackOnce)
{
    struct Mode
    {
        const char *name;
        std::function<void(UavRegionTest &, int cmdId, const QJsonArray &module)> apply;
        const char *hdvtLine;
        const char *sdrLine;
        const char *newWifiLine;
        const char *oldWifiLine;
    };
    const Mode modes[] = {
        {"error code",
         [](UavRegionTest &t, int cmdId, const QJsonArray &module) {
             t.Facts(module, QJsonObject{{QStringLiteral("fail_%1").arg(cmdId, 2, 16, QLatin1Char('0')), 224}});
         },
         "set HDVT C################## failed!!! Error Code: 224", "set SDR C################## failed!!! Error Code: 224",
         "set New WIFI C################## failed!!! Error Code: 224",
         "set OLD WIFI C################## failed!!! Error Code: 224"},
        // A lone return code is a whole answer for a one-byte record: only nothing is short.
        {"short reply",
         [](UavRegionTest &t, int cmdId, const QJsonArray &module) {
             t.Answer(QJsonObject{{"cmd_set", 7}, {"cmd_id", cmdId}, {"receiver", module}}, "");
         },
         "set HDVT C################## failed!!! Error Code: 0", "set SDR C################## failed!!! Error Code: 0",
         "set New WIFI C################## failed!!! Error Code: 0",
         "set OLD WIFI C################## failed!!! Error Code: 0"},
        {"silence",
         [](UavRegionTest &t, int cmdId, const QJsonArray &module) {
             t.Silence(QJsonObject{{"cmd_set", 7}, {"cmd_id", cmdId}, {"receiver", module}});
         },
         "set HDVT C################## timeout!!!", "set SDR C################## timeout!!!",
         "set New WIFI C################## timeout!!!", "set OLD WIFI C################## timeout!!!"},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.name);
        Make(QStringLiteral("US"), 840, "CN", "CN");
        m.apply(*this, 0x30, kHdvt);
        m.apply(*this, 0x30, kSdr);
        m.apply(*this, 0x18, kWifi);
        m.apply(*this, 0x30, kWifi);
        const int before[] = {CountLog(m.hdvtLine), CountLog(m.sdrLine), CountLog(m.newWifiLine), CountLog(m.oldWifiLine)};
        sim.ClearReceived();
        device->SetCountryCode();
        Drain();
        EXPECT_TRUE(WaitUntil([&]() {
            return CountLog(m.hdvtLine) == before[0] + 1 && CountLog(m.sdrLine) == before[1] + 1 &&
                   CountLog(m.newWifiLine) == before[2] + 1 && CountLog(m.oldWifiLine) == before[3] + 1;
        }, 0));
        // The same bytes went to the fall-back; resends repeat one request.
        const QStringList sdr = Payloads(7, 0x30, kSdr);
        const QStringList oldWifi = Payloads(7, 0x30, kWifi);
        ASSERT_FALSE(sdr.isEmpty());
        ASSERT_FALSE(oldWifi.isEmpty());
        for (const QString &p : sdr + oldWifi)
            EXPECT_EQ(p, QStringLiteral("55530000555300000100"));
        // Tries 5: six writes of one request at most, and nothing after the fall-back.
        EXPECT_LE(sdr.size(), 6);
        EXPECT_LE(oldWifi.size(), 6);
        device.reset();
        // The next mode starts on a clean simulator rule set.
        ClearRules();
        ModuleFacts("wifi", kHdvt, QJsonObject{{"fail_30", 0}});
        ModuleFacts("wifi", kSdr, QJsonObject{{"fail_30", 0}});
        ModuleFacts("wifi", kWifi, QJsonObject{{"fail_18", 0}, {"fail_30", 0}});
    }
}

// A flight-controller write that times out reports -1.
TEST_F(UavRegionTest, FlyCtrlWriteTimeOutIsLogged)
{
    Make(QStringLiteral("US"), 156, "US", "US");
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xAF}, {"payload", "03"}});
    device->SetCountryCode();
    Drain();
    EXPECT_TRUE(WaitUntil([]() { return zavtest::HasLogLine("SetFlyCtrlCountryCode return error, ret code:-1", 0); }, 0));
}

// A device that goes while its reads or its first write are pending sends nothing more and runs
// none of its callbacks: no comparison log line, no fall-back write.
TEST_F(UavRegionTest, RemovedDeviceEndsTheChain)
{
    // Reads pending.
    Make(QStringLiteral("US"), 156, "CN", "CN");
    Silence(QJsonObject{{"cmd_set", 7}, {"cmd_id", 0x19}});
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xAF}});
    const int wifiErrors = CountLog("GetWifiCountryCode error");
    device->SetCountryCode();
    Settle();
    device.reset();
    Drain();
    EXPECT_TRUE(Requests(7, 0x18).isEmpty());
    EXPECT_TRUE(Requests(7, 0x30).isEmpty());
    EXPECT_TRUE(FcWrites().isEmpty());

    // First writes pending: the image link's and the Wi-Fi module's fall-backs never go.
    ClearRules();
    sim.ClearReceived();
    Make(QStringLiteral("US"), 840, "CN", "CN");
    Silence(QJsonObject{{"cmd_set", 7}, {"cmd_id", 0x30}, {"receiver", kHdvt}});
    Silence(QJsonObject{{"cmd_set", 7}, {"cmd_id", 0x18}, {"receiver", kWifi}});
    device->SetCountryCode();
    ASSERT_TRUE(WaitUntil([this]() { return !Requests(7, 0x30, kHdvt).isEmpty() && !Requests(7, 0x18, kWifi).isEmpty(); }));
    device.reset();
    Drain();
    EXPECT_TRUE(Requests(7, 0x30, kSdr).isEmpty());
    EXPECT_TRUE(Requests(7, 0x30, kWifi).isEmpty());
    EXPECT_EQ(CountLog("GetWifiCountryCode error"), wifiErrors);
}

// The link that vanishes mid-read ends each read once as a failure: no write follows.
TEST_F(UavRegionTest, VanishingLinkEndsTheReads)
{
    Make(QStringLiteral("US"), 156, "CN", "CN");
    Silence(QJsonObject{{"cmd_set", 7}, {"cmd_id", 0x19}});
    Silence(QJsonObject{{"cmd_set", 3}, {"cmd_id", 0xAF}});
    const int before = CountLog("GetWifiCountryCode error");
    device->SetCountryCode();
    Settle();
    sim.Vanish();
    // The link is gone: no barrier can be answered, only the clock moves the reads on. It moves
    // until the read has ended (the lost link is noticed on the transport's own thread, so on a
    // loaded machine after a few moves), at most two minutes.
    for (int i = 0; i < 120 && CountLog("GetWifiCountryCode error") == before; ++i) {
        Tick(1000);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(CountLog("GetWifiCountryCode error"), before + 1);
    EXPECT_TRUE(zavtest::HasLogLine("GetFlyCtrlCountryCode error"));
    EXPECT_TRUE(FcWrites().isEmpty());
    EXPECT_TRUE(Requests(7, 0x18).isEmpty());
    EXPECT_TRUE(Requests(7, 0x30).isEmpty());
}
