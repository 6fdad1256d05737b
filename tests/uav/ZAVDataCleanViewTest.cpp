// The data-clean page on its route: a clean with the parameters of the user's file reaches the
// aircraft's cleaner (the host module receives the record), the file is taken by its canonical
// name and only when it is a regular file, the device-list booking and its events reach every
// page, and each request is answered once, also when the aircraft goes during a clean.
#include "AircraftViewFixture.h"

#include "ZAVTestUtil.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace uavtest;

namespace {

const char kRoute[] = "/data_clean/k1";
// The cleaner of the products in this list sends as (10, 1) to the host (8, 1).
const QJsonArray kHost{8, 1};

class DataCleanViewTest : public AircraftViewTest
{
protected:
    void SetUp() override
    {
        AircraftViewTest::SetUp();
        if (HasFatalFailure())
            return;
        SetList("uav_data_clean_c_products", QStringLiteral("other"));
        ASSERT_TRUE(files.isValid());
    }
    QString File(const QString &name, const QByteArray &text)
    {
        QFile f(files.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    }
    QList<QJsonObject> Cleans() const { return Requests(0x00, 0xE3, kHost); }
    static QJsonObject Clean(const QJsonValue &seq, const QJsonObject &value)
    {
        return {{"CMD", "clean_data"}, {"SEQ", seq}, {"VALUE", value}};
    }
    QTemporaryDir files;
};

QJsonObject Refused(int type, int sub, int step)
{
    return {{"ERROR", "failure"},
            {"VALUE", QJsonObject{{"error_type_code", type}, {"error_sub_code", sub}, {"error_step_code", step},
                                  {"firm_error_code", ""}}}};
}

// The cleans the host received, each with the record of the file that was named (through a link
// too); a request without "VALUE", a missing file and names that are no regular file reach
// nothing and are answered with the cleaner's refusal. The booking answers at once and, when it
// books, is followed by the device list, which both pages hear alike.
TEST_F(DataCleanViewTest, CleansAndBookingsReachTheCleaner)
{
    Answer(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xE3}, {"receiver", kHost}}, "00f0");
    ConnectRead();
    FrontEnd &front = Open(kRoute);
    FrontEnd &other = Open(kRoute);
    const QByteArray record = QByteArray(226, 'c');
    const QString file = File("record.txt", record);
    ASSERT_TRUE(QFile::link(file, files.filePath("link.txt")));
    const QString fifo = files.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    struct Row
    {
        QJsonObject request;
        QJsonObject answer; // without "SEQ"
        int cleans;         // cleans the host has received after it
    };
    const QJsonObject success{{"ERROR", "success"}};
    const Row rows[] = {
        {Clean(1, {{"device_id", 0}, {"file_path", file}}), success, 1},
        {Clean("link", {{"device_id", 0}, {"file_path", files.filePath("link.txt")}}), success, 2},
        {{{"CMD", "clean_data"}, {"SEQ", 3}}, Refused(4, 2, 1), 2},
        {Clean(4, {{"file_path", files.filePath("none.txt")}}), Refused(4, 2, 1), 2},
        {Clean(5, {{"file_path", fifo}}), Refused(4, 2, 1), 2},
        {Clean(6, {{"file_path", files.path()}}), Refused(4, 2, 1), 2},
        {Clean(7, {{"file_path", "/dev/null"}}), Refused(4, 2, 1), 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(Text(row.request));
        QJsonObject expected = row.answer;
        expected.insert("SEQ", row.request.value("SEQ"));
        EXPECT_EQ(Ask(front, row.request), expected);
        EXPECT_EQ(Cleans().size(), row.cleans);
    }
    for (const QJsonObject &clean : Cleans())
        EXPECT_EQ(clean.value("payload").toString(), QString::fromLatin1(record));

    const int lists = EventsOf(front, "push_device_list").size();
    EXPECT_EQ(Ask(front, {{"CMD", "book_device_list"}, {"SEQ", 10}, {"VALUE", QJsonObject{{"status", 0}}}}),
              (QJsonObject{{"ERROR", "success"}, {"SEQ", 10}}));
    Ask(front, {{"CMD", "no_such"}, {"SEQ", 11}});
    EXPECT_EQ(EventsOf(front, "push_device_list").size(), lists);
    EXPECT_EQ(Ask(front, {{"CMD", "book_device_list"}, {"SEQ", 12}, {"VALUE", QJsonObject{{"status", 1}}}}),
              (QJsonObject{{"ERROR", "success"}, {"SEQ", 12}}));
    EXPECT_EQ(Names(Ask(front, {{"CMD", "no_such"}, {"SEQ", 13}})), (QStringList{"book_device_list", "clean_data"}));
    const QList<QJsonObject> pushed = EventsOf(front, "push_device_list");
    ASSERT_EQ(pushed.size(), lists + 1);
    const QJsonArray devices = pushed.last().value("VALUE").toObject().value("device_list").toArray();
    ASSERT_FALSE(devices.isEmpty());
    EXPECT_EQ(devices.at(0).toObject().value("device_id"), 0);
    Ask(other, {{"CMD", "no_such"}, {"SEQ", 13}});
    EXPECT_EQ(EventsOf(other, "push_device_list"), pushed);
    RunOut();
    for (const Row &row : rows)
        EXPECT_EQ(front.Replies(row.request.value("SEQ")).size(), 1u) << Text(row.request);
    EXPECT_TRUE(other.Replies(1).empty());
}

// An aircraft without cleaner has a page with no commands; a key no aircraft holds gets the same. An aircraft that goes during a clean ends it once, as a failure.
TEST_F(DataCleanViewTest, WithoutCleanerNoCommandsAndAGoneAircraftEndsTheClean)
{
    SetList("uav_data_clean_c_products", QString());
    ConnectRead(QStringLiteral("no-cleaner"));
    FrontEnd &none = Open(kRoute);
    const QJsonObject reply = Ask(none, {{"CMD", "clean_data"}, {"SEQ", 1}});
    EXPECT_TRUE(reply.contains("EXIST_COMMANDS"));
    EXPECT_TRUE(Names(reply).isEmpty());
    server->registHandler("/data_clean/unknown", dll->GetHandlerCreators(tagDEVICE_ATTRIBUTE()).value("/data_clean"));
    FrontEnd &lost = Open("/data_clean/unknown");
    EXPECT_TRUE(Names(Ask(lost, {{"CMD", "clean_data"}, {"SEQ", 1}})).isEmpty());
    Remove(Record(QStringLiteral("no-cleaner")));

    SetList("uav_data_clean_c_products", QStringLiteral("other"));
    Silence(QJsonObject{{"cmd_set", 0}, {"cmd_id", 0xE3}});
    const auto record = ConnectRead();
    FrontEnd &front = Open(kRoute);
    front.Request(Clean(2, {{"device_id", 0}, {"file_path", File("record.txt", QByteArray(226, 'd'))}}));
    ASSERT_TRUE(zavtest::WaitFor([&] {
        Settle();
        return !Cleans().isEmpty();
    }, kWaitMs));
    Remove(record);
    ASSERT_TRUE(Until([&] { return !front.Replies(2).empty(); }, 5000));
    EXPECT_EQ(front.Replies(2).front().value("ERROR").toString().toLower(), "failure");
    RunOut();
    EXPECT_EQ(front.Replies(2).size(), 1u);
}

} // namespace
