/*
 * Compares small text and byte helpers with known answers: HMAC digests in hex, JSON parsing, type
 * names, bounded buffers, padding removal, log excerpts and name lists. The HMAC and JSON tests
 * also take expected values from an independent source at run time, a Python script and Qt's own
 * parser. The table-driven tests name the failing case in their message. The tests share no state,
 * so they can run in any order.
 */
#include "ZAVUtils.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

// ---- HMAC -----------------------------------------------------------------------------------

TEST(ZAVUtilsHmac, PublishedTestCases)
{
    // RFC 2202 cases 1, 2 and 6 (key longer than a block) and RFC 4231 cases 1, 2 and 6.
    const QByteArray key20(20, '\x0b');
    const QByteArray key80(80, '\xaa');
    const QByteArray key131(131, '\xaa');
    EXPECT_EQ(HmacSha1Hex(key20, "Hi There"), QStringLiteral("b617318655057264e28bc0b6fb378c8ef146be00"));
    EXPECT_EQ(HmacSha1Hex("Jefe", "what do ya want for nothing?"),
              QStringLiteral("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
    EXPECT_EQ(HmacSha1Hex(key80, "Test Using Larger Than Block-Size Key - Hash Key First"),
              QStringLiteral("aa4ae5e15272d00e95705637ce8a3b55ed402112"));
    EXPECT_EQ(HmacSha256Hex(key20, "Hi There"),
              QStringLiteral("b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              QStringLiteral("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    EXPECT_EQ(HmacSha256Hex(key131, "Test Using Larger Than Block-Size Key - Hash Key First"),
              QStringLiteral("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

// Covers 7 key lengths, 5 message lengths and both hashes, 70 cases in all. Keys of 63, 64 and 65
// bytes lie around the point where a key stops being padded and is hashed instead. A 55-byte
// message is the longest whose padding still fits its last 64-byte block, as 55 + 1 + 8 = 64.
TEST(ZAVUtilsHmac, AgreesWithPythonForKeyLengthsAroundTheBlock)
{
    struct Case {
        bool sha256;
        QByteArray key;
        QByteArray message;
    };
    QList<Case> cases;
    // The fixed seed gives the same keys and messages on each run, so a failing case can be
    // repeated.
    QRandomGenerator random(20260115);
    const int keyLengths[] = {0, 1, 32, 63, 64, 65, 200};
    const int messageLengths[] = {0, 1, 55, 64, 1000};
    for (int k : keyLengths) {
        for (int m : messageLengths) {
            for (bool sha256 : {false, true}) {
                QByteArray key(k, '\0'), message(m, '\0');
                for (char &c : key)
                    c = char(random.bounded(256));
                for (char &c : message)
                    c = char(random.bounded(256));
                cases.append({sha256, key, message});
            }
        }
    }
    QByteArray input;
    // An empty key or message leaves its field empty but keeps the spaces, so with both empty the
    // line is the hash name and two spaces.
    for (const Case &c : cases)
        input += QByteArray(c.sha256 ? "sha256 " : "sha1 ") + c.key.toHex() + " " + c.message.toHex() + "\n";
    QByteArray out;
    ASSERT_EQ(zavtest::RunPython("util/hmac_peer.py", {}, &out, nullptr, input), 0);
    // Without trimmed() the last newline would add an empty item and the size check below would
    // fail.
    const QList<QByteArray> expected = out.trimmed().split('\n');
    ASSERT_EQ(expected.size(), cases.size());
    for (int i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const QString ours = c.sha256 ? HmacSha256Hex(c.key, c.message) : HmacSha1Hex(c.key, c.message);
        EXPECT_EQ(ours, QString::fromLatin1(expected[i]))
            << (c.sha256 ? "sha256" : "sha1") << " key " << c.key.size() << " message " << c.message.size();
    }
}

// ---- JSON -----------------------------------------------------------------------------------

TEST(ZAVUtilsJson, ObjectsAndArraysAreToldApart)
{
    // Preset contents let the checks tell an output that was left alone from one that was emptied.
    const QJsonObject presetObject{{"kept", 1}};
    const QJsonArray presetArray{QStringLiteral("kept")};
    const QString noError = QJsonParseError().errorString();

    QJsonObject object = presetObject;
    QString error;
    EXPECT_TRUE(ParseJsonObject("{}", object, error));
    EXPECT_TRUE(object.isEmpty());
    EXPECT_TRUE(ParseJsonObject(R"({"CMD":"get","SEQ":7,"VALUE":{"a":[1]}})", object, error));
    EXPECT_EQ(object.value("CMD").toString(), QStringLiteral("get"));
    EXPECT_EQ(object.value("SEQ").toInt(), 7);

    object = presetObject;
    error.clear();
    // Valid JSON of the wrong kind returns false with the parser's no-error text, so a caller has
    // to go by the return value and not by the error string.
    EXPECT_FALSE(ParseJsonObject("[1,2]", object, error));
    EXPECT_EQ(object, presetObject);
    EXPECT_EQ(error, noError);

    QJsonArray array = presetArray;
    EXPECT_TRUE(ParseJsonArray("[1,2]", array, error));
    EXPECT_EQ(array.size(), 2);
    array = presetArray;
    error.clear();
    EXPECT_FALSE(ParseJsonArray("{}", array, error));
    EXPECT_EQ(array, presetArray);
    EXPECT_EQ(error, noError);
}

TEST(ZAVUtilsJson, BrokenTextGivesTheParsersError)
{
    const QByteArray broken[] = {"{", "", "{\"a\":}", "[1,", "{\"a\":1} x", "{\"a\":nul}"};
    for (const QByteArray &text : broken) {
        QJsonObject object{{"kept", true}};
        QJsonArray array{1};
        QString objectError, arrayError;
        EXPECT_FALSE(ParseJsonObject(text, object, objectError)) << text.constData();
        EXPECT_FALSE(ParseJsonArray(text, array, arrayError)) << text.constData();
        QJsonParseError reference;
        QJsonDocument::fromJson(text, &reference);
        // Guards the sample itself: if Qt accepted the text, the comparisons below would only
        // match two no-error strings.
        EXPECT_NE(reference.error, QJsonParseError::NoError);
        EXPECT_EQ(objectError, reference.errorString());
        EXPECT_EQ(arrayError, reference.errorString());
        EXPECT_EQ(object, (QJsonObject{{"kept", true}}));
        EXPECT_EQ(array, QJsonArray{1});
    }
}

// ---- type names, buffers, padding -----------------------------------------------------------

TEST(ZAVUtilsTables, TypeNameToIndex)
{
    // Long and short spellings share an index from 0 to 10. The match is exact, so other case, a
    // trailing space or a shortened name gives -1.
    const struct {
        const char *name;
        int index;
    } cases[] = {
        {"uint8_t", 0},  {"uint8", 0},  {"uint16_t", 1}, {"uint16", 1}, {"uint32_t", 2}, {"uint32", 2},
        {"uint64_t", 3}, {"uint64", 3}, {"int8_t", 4},   {"int8", 4},   {"int16_t", 5},  {"int16", 5},
        {"int32_t", 6},  {"int32", 6},  {"int64_t", 7},  {"int64", 7},  {"float", 8},    {"fp32", 8},
        {"double", 9},   {"fp64", 9},   {"string", 10},  {"UINT8", -1}, {"Float", -1},   {"", -1},
        {"uint8 ", -1},  {"str", -1},   {"bool", -1},    {"fp16", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TypeNameToIndex(QString::fromLatin1(c.name)), c.index) << c.name;
}

TEST(ZAVUtilsTables, BufferToStringStopsAtNulOrLimit)
{
    const char noNul[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
    EXPECT_EQ(BufferToString(noNul, 4), "ABCD");
    EXPECT_EQ(BufferToString(noNul, 10), "ABCDEFGHIJ");
    EXPECT_EQ(BufferToString(noNul, 0), "");
    const char withNul[8] = {'w', 'm', '2', '6', '0', '\0', 'x', 'y'};
    EXPECT_EQ(BufferToString(withNul, 8), "wm260");
    EXPECT_EQ(BufferToString(withNul, 3), "wm2");
    EXPECT_EQ(BufferToString(nullptr, 16), "");
    // The literal ends in a NUL after three bytes, which has to stop the read well before the
    // limit of 16.
    const char utf8[] = "\xe4\xb8\xad";
    EXPECT_EQ(BufferToString(utf8, 16), "\xe4\xb8\xad");
}

TEST(ZAVUtilsTables, RemovePkcs7Padding)
{
    const QByteArray body = QByteArray::fromHex("00112233445566778899aabbccddee");
    // The last byte is taken as a signed count. With 16 input bytes, 0x04 leaves 12 and 0x10
    // leaves none; 0x11 asks for more than there is and also leaves none. Zero and values from
    // 0x80 up, negative as signed, leave the input whole.
    const struct {
        char last;
        int expectedLength;
    } cases[] = {
        {'\x04', 12}, {'\x01', 15}, {'\x0f', 1}, {'\x10', 0},  {'\x11', 0},
        {'\x20', 0},  {'\x00', 16}, {'\x7f', 0}, {'\x80', 16}, {'\x90', 16}, {'\xff', 16},
    };
    for (const auto &c : cases) {
        const QByteArray input = body + c.last;
        const QByteArray out = RemovePkcs7Padding(input);
        EXPECT_EQ(out, input.left(c.expectedLength)) << int(static_cast<unsigned char>(c.last));
    }
    EXPECT_EQ(RemovePkcs7Padding(QByteArray()), QByteArray());
    EXPECT_EQ(RemovePkcs7Padding(QByteArray(1, '\x01')), QByteArray());
    // The padding bytes are not checked: only the count is read.
    EXPECT_EQ(RemovePkcs7Padding(QByteArray("abcdXYZ\x03")), QByteArray("abcdX"));
}

TEST(ZAVUtilsLog, LogExcerptKeepsShortTextsAndTellsTheLengthOfLongOnes)
{
    const QString pair = QString::fromUtf8("\xF0\x9F\x94\x91"); // one character, two UTF-16 units
    struct Case { QString text; int max; QString shown; };
    // Limit and reported length count UTF-16 units. In the fourth case 4 + 2 + 2 units make 8, and
    // a cut at 5 would split the pair, so the text stops after 4.
    const Case cases[] = {
        {QStringLiteral("short"), 5, QStringLiteral("short")},
        {QStringLiteral("longer"), 5, QStringLiteral("longe...(6 characters)")},
        {QString(1000000, QLatin1Char('x')), 4, QStringLiteral("xxxx...(1000000 characters)")},
        {QStringLiteral("abcd") + pair + QStringLiteral("ef"), 5, QStringLiteral("abcd...(8 characters)")},
        {QString(), 0, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        EXPECT_EQ(LogExcerpt(c.text, c.max), c.shown);
    }
    EXPECT_EQ(LogExcerpt(QString(300, QLatin1Char('y'))).size(), QStringLiteral("...(300 characters)").size() + 256);
}

TEST(ZAVUtilsNames, NameListsAreTrimmedAndKeepPositionsOnlyWhenAsked)
{
    struct Case { QString text; QStringList names, positions; };
    // Names drop empty entries; positions keep them so that an entry's index still matches its
    // place in the text: "a||b|" gives 2 names but 4 positions. Text that is blank throughout
    // gives no positions, not one empty one.
    const Case cases[] = {
        {"", {}, {}},
        {"  ", {}, {}},
        {"a", {"a"}, {"a"}},
        {"a|b", {"a", "b"}, {"a", "b"}},
        {" a | b ", {"a", "b"}, {"a", "b"}},
        {"a||b|", {"a", "b"}, {"a", "", "b", ""}},
        {"|a", {"a"}, {"", "a"}},
        {"a b|C", {"a b", "C"}, {"a b", "C"}}, // a name keeps its inner spaces and its case
        {"\ta\t|\nb", {"a", "b"}, {"a", "b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SplitNameList(c.text), c.names);
        EXPECT_EQ(NameListPositions(c.text), c.positions);
    }
    EXPECT_FALSE(SplitNameList("a||b").contains(QString()));
}
