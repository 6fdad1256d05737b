// The upgrade-log upload: the pack's layout and cipher read back by the openssl command line under
// the test key (lengths that are and are not a multiple of 16), and the upload through the
// manager to the recording server over HTTPS (multipart fields, the MD5 against the file part,
// the deciphered pack holding the log as written so far), refused over plain HTTP and while a
// switch is off, and ended once when the device goes.
#include "../web/LogRecords.h"
#include "ServerRefresherSim.h"
#include "ZAVDeviceWork.h"
#include "ZAVUpgradeLogPack.h"
#include "ZAVUpgradeMgr.h"

#include <QCryptographicHash>
#include <QJsonDocument>

using namespace refreshtest;
using namespace webtest;

namespace {

const char *const kLogPath = "/api/v2/firmware/upgrade_log";

// Read from the key store, so that the tests decipher with the same key text the manager enciphers
// with.
QByteArray TestKey() { return ZAVKeyStore::Key("upgrade_log_pack_key"); }

// Deciphered by the openssl command line (no padding removed: the service's padding is its own).
QByteArray OpensslDecipher(const QByteArray &cipher, const QByteArray &keyText)
{
    QByteArray key = keyText;
    // AES-256 needs 32 key bytes, so the shorter key text is filled up with zero bytes; the IV is
    // 16 zero bytes. With -nopad the output is as long as the input, which leaves the padding
    // visible to the tests.
    key.append(QByteArray(32 - key.size(), '\0'));
    QByteArray out, err;
    const int rc = zavtest::RunProgram("openssl", {"enc", "-d", "-aes-256-cbc", "-nopad", "-K", QString::fromLatin1(key.toHex()),
                                                   "-iv", QString(32, '0')},
                                       &out, &err, cipher);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // caller still gets whatever output there was.
    EXPECT_EQ(rc, 0) << err.constData();
    return out;
}

uint64_t ReadLe(const QByteArray &b, int at, int bytes)
{
    uint64_t v = 0;
    // Goes from the last byte to the first, so the bytes 21 43 CC 55 give 0x55CC4321. The cast
    // keeps a byte above 0x7F from being sign-extended. The caller makes sure that at + bytes lies
    // within b, and bytes is at most 8.
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(b.at(at + i));
    return v;
}

class MgrLogs : public ServerRefresherSim
{
protected:
    void SetUp() override
    {
        ServerRefresherSim::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be
        // looked for before the servers are used.
        if (HasFatalFailure())
            return;
        ZAVKeyStore::SetOverride("cloud_api_base_url", Servers::Get().recorder.Url("").toUtf8());
        // Both switches must be on for an upload; the refusal test turns sn off.
        ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"account", 1}, {"sn", 1}};
        // The values hold a space, a slash, an ampersand and a non-ASCII letter, so a field sent
        // without percent-encoding would not match.
        owner.attribute.device_name = "air one";
        owner.attribute.version.text = "01.02.0300";
        owner.attribute.sn = "SN/7&8";
        AppModel().setValue("user_id", QStringLiteral("user é 1"));
    }
    void TearDown() override
    {
        ZAVKeyStore::SetOverride("cloud_api_base_url", QByteArray());
        ZAVDeviceDll::g_DllOptions.options = QJsonObject();
        ServerRefresherSim::TearDown();
    }
    static QJsonObject Part(const QJsonObject &record, const QString &name)
    {
        // The first part of that name wins. A missing part gives an empty object, whose text is
        // empty and so fails against the non-empty values expected.
        for (const QJsonValue &part : record.value("multipart").toArray())
            if (part.toObject().value("name").toString() == name)
                return part.toObject();
        return QJsonObject();
    }
};

} // namespace

TEST(UpgradeLogPack, LayoutAndCipherReadBackByOpenssl)
{
    // Empty log, no records: 20 bytes, padded with twelve 12s to 32.
    const QByteArray empty = UpgradeLogPack(7, QByteArray(), {});
    // 4 bytes of magic, then the log record's 16-byte head: the kind, the code 1001 and an 8-byte
    // length. The log would start at offset 20.
    ASSERT_EQ(empty.size(), 20);
    EXPECT_EQ(ReadLe(empty, 0, 4), 0x55CC4321u);
    EXPECT_EQ(ReadLe(empty, 4, 4), 7u);
    EXPECT_EQ(ReadLe(empty, 8, 4), 1001u);
    EXPECT_EQ(ReadLe(empty, 12, 8), 0u);
    const QByteArray emptyCipher = EncipherUpgradeLogPack(empty, TestKey());
    ASSERT_EQ(emptyCipher.size(), 32);
    // The padding byte is the number of bytes added, as in PKCS#7: 32 - 20 = 12, or 0x0c.
    EXPECT_EQ(OpensslDecipher(emptyCipher, TestKey()), empty + QByteArray(12, '\x0c'));

    // A log of 12 bytes and one record of 0 bytes: 4 + 28 + 16 = 48 bytes, enciphered to 48.
    const QByteArray exact = UpgradeLogPack(1, QByteArray("twelve bytes"), {{305, QByteArray()}});
    ASSERT_EQ(exact.size(), 48);
    const QByteArray exactCipher = EncipherUpgradeLogPack(exact, TestKey());
    // Here it differs from PKCS#7, which would add a full block and give 64. A pack that already
    // fills its blocks gets no padding, so a reader cannot count on finding any.
    ASSERT_EQ(exactCipher.size(), 48);
    EXPECT_EQ(OpensslDecipher(exactCipher, TestKey()), exact);
    // The second record starts at 4 + 16 + 12 = 32, and its code lies 4 bytes into its head, as
    // 1001 does in the log record.
    EXPECT_EQ(ReadLe(exact, 32 + 4, 4), 305u);

    // The device records follow the log in their order.
    const QByteArray two = UpgradeLogPack(2, "L", {{300, "abc"}, {-1, "de"}});
    // Magic 4, head 16, "L" 1 and the next head 16 put "abc" at offset 37.
    EXPECT_EQ(two.mid(4 + 16 + 1 + 16, 3), QByteArray("abc"));
    // The third record starts at 4 + 17 + 19 = 40. Its code -1 is stored in 32 bits and reads back
    // unsigned as 0xFFFFFFFF.
    EXPECT_EQ(ReadLe(two, 4 + 17 + 19 + 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(two.right(2), QByteArray("de"));

    // No key, or one longer than 27 characters: nothing is enciphered.
    EXPECT_TRUE(EncipherUpgradeLogPack(empty, QByteArray()).isEmpty());
    EXPECT_TRUE(EncipherUpgradeLogPack(empty, QByteArray(28, 'k')).isEmpty());
    // A space becomes %20 and not a plus sign, é is encoded as its two UTF-8 bytes, and ~ - . _
    // stay as they are.
    EXPECT_EQ(PercentEncodedField(QStringLiteral("a b/é~-._")), QByteArray("a%20b%2F%C3%A9~-._"));
}

TEST_F(MgrLogs, UploadCarriesTheLogAsWrittenSoFar)
{
    Servers::Get().recorder.SetScript(QJsonObject{{kLogPath, QJsonObject{{"body", "{\"status\":0,\"extra\":5}"}}}});
    ZAV_LOG(Info) << "a line before the upload";
    ZAVUpgradeMgr mgr(owner.attribute);
    // Comes back as the number at offset 4 of the deciphered pack.
    mgr.log_upload_kind = 3;
    Replies replies;
    mgr.UploadLogs(replies.Sink());
    ASSERT_TRUE(WaitReply(replies));
    RunOut();
    EXPECT_EQ(replies.count, 1);
    EXPECT_EQ(replies.last.value("ERROR").toString(), "success") << QJsonDocument(replies.last).toJson().constData();
    // Comes from the server's JSON body, so fields besides status are handed on to the caller.
    EXPECT_EQ(replies.last.value("extra").toInt(), 5);

    const QJsonArray records = Servers::Get().recorder.Records();
    ASSERT_EQ(records.size(), 1);
    const QJsonObject record = records[0].toObject();
    EXPECT_EQ(Part(record, "product").value("text").toString(), "air%20one");
    EXPECT_EQ(Part(record, "sn").value("text").toString(), "SN%2F7%268");
    EXPECT_EQ(Part(record, "user_id").value("text").toString(), "user%20%C3%A9%201");
    EXPECT_EQ(Part(record, "firmware_version").value("text").toString(), "01.02.0300");
    EXPECT_EQ(Part(record, "app_type").value("text").toString(), "win");
    EXPECT_EQ(Part(record, "app_version").value("text").toString(), "2.0.4");
    const QByteArray file = QByteArray::fromHex(Part(record, "log").value("body_hex").toString().toLatin1());
    // The MD5 covers the enciphered file as sent, not the pack inside it.
    EXPECT_EQ(Part(record, "md5").value("text").toString(),
              QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Md5).toHex()));
    const QByteArray pack = OpensslDecipher(file, TestKey());
    ASSERT_GE(pack.size(), 20);
    EXPECT_EQ(ReadLe(pack, 0, 4), 0x55CC4321u);
    EXPECT_EQ(ReadLe(pack, 4, 4), 3u);
    EXPECT_EQ(ReadLe(pack, 8, 4), 1001u);
    const int length = static_cast<int>(ReadLe(pack, 12, 8));
    // The deciphered text may end in padding, so the length field and not the size marks the log's
    // end. It is checked before mid(), which would quietly cut a range that is too long.
    ASSERT_LE(20 + length, pack.size());
    // The log keeps growing after the pack is made, so the packed part can only be a prefix of
    // what it holds now.
    EXPECT_TRUE(ZAVLogger::ConstData().startsWith(pack.mid(20, length)));
    // No key of the upload appears in the log.
    for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData())) {
        EXPECT_FALSE(line.contains(TestKey()));
        EXPECT_FALSE(line.contains(ZAVKeyStore::Key("cloud_api_sign_secret"))) ;
    }
}

TEST_F(MgrLogs, NothingLeavesWithoutHttpsOrWithASwitchOff)
{
    Servers::Get().recorder.SetScript(QJsonObject{{kLogPath, QJsonObject{{"body", "{\"status\":0}"}}}});
    ZAVUpgradeMgr mgr(owner.attribute);
    {
        ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"account", 1}, {"sn", 0}};
        Replies replies;
        mgr.UploadLogs(replies.Sink());
        // No wait is needed: a refused upload answers before UploadLogs returns. The second case
        // checks its count in the same way.
        ASSERT_EQ(replies.count, 1);
        EXPECT_EQ(replies.last, (QJsonObject{{"ERROR", "failure"}, {"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", 12}}));
    }
    {
        // Both switches are on again, so the plain http address is the one thing left to refuse.
        // The same manager is used, which shows that a refusal does not keep it from answering the
        // next call.
        ZAVDeviceDll::g_DllOptions.options = QJsonObject{{"account", 1}, {"sn", 1}};
        QString plain = Servers::Get().recorder.Url("");
        plain.replace("https://", "http://");
        ZAVKeyStore::SetOverride("cloud_api_base_url", plain.toUtf8());
        Replies replies;
        mgr.UploadLogs(replies.Sink());
        ASSERT_EQ(replies.count, 1);
        EXPECT_EQ(replies.last.value("ERROR").toString(), "failure");
    }
    // Gives a request that was started in spite of the refusal time to reach the recorder before
    // it is found empty.
    RunOut();
    EXPECT_TRUE(Servers::Get().recorder.Records().isEmpty());
}

TEST_F(MgrLogs, ADeviceThatGoesEndsTheUploadOnce)
{
    Servers::Get().recorder.SetScript(QJsonObject{{kLogPath, QJsonObject{{"mode", "stall"}}}});
    ZAVUpgradeMgr mgr(owner.attribute);
    Replies replies;
    mgr.UploadLogs(replies.Sink());
    // The server takes the request and never replies, so the upload is certain to be under way,
    // and still unanswered, when the device goes.
    ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(1, 30000));
    EXPECT_EQ(replies.count, 0);
    ZAVDeviceWork(&owner.attribute).DeviceGone();
    // The failure arrives during DeviceGone itself. The count is read again after RunOut, so an
    // abandoned request that ends later must not answer a second time.
    EXPECT_EQ(replies.count, 1);
    EXPECT_EQ(replies.last.value("ERROR").toString(), "failure");
    RunOut();
    EXPECT_EQ(replies.count, 1);
}
