/*
 * Tests the FTP exporter base through a bare subclass: its starting values, the replies it gives
 * by itself, how it picks a directory mounter and how its connection settings reach the file
 * getter. The first two tests need no server, since the callbacks they check run before the call
 * returns. The last one logs in to a local FTP server and has to wait for the answer. The mounter
 * factory is static, shared by every exporter in the process, so it is cleared after each test.
 */
#include "FtpTestServer.h"
#include "ZAVFtpDataExporter.h"
#include "ZAVFtpFileGetter.h"
#include "ZAVKeyStore.h"
#include "ZAVTestUtil.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

namespace {

// The smallest exporter: the FTP base with the operations its subclasses define answered plainly.
class TestExporter : public ZAVFtpDataExporter
{
public:
    using ZAVFtpDataExporter::ZAVFtpDataExporter;
    // These empty bodies drop their Reply without calling it, so a test must not wait for an
    // answer from them.
    void GetDataFileList(const QJsonObject &, Reply) override {}
    void DownloadDataFile(const QJsonObject &, Reply) override {}
    void CompressDataFile(Reply) override {}
    void FilterLogList(const QJsonObject &, Reply) override {}
    void ExportDataFiles(const QJsonObject &, Reply) override {}
    void Format(const QJsonObject &, Reply) override {}
    void GetLogList(const QJsonObject &, Reply) override {}
    void ExportLogList(const QJsonObject &, Reply) override {}
    void ExportSpecifiedLogList(const QJsonObject &, Reply) override {}
    void ExportAllLog(const QJsonObject &, Reply) override {}
};

// Keeps the kind the factory was given, and its type lets a dynamic_cast tell it from
// ZAVDirMounterEmpty.
struct CountingMounter : ZAVDirMounter
{
    explicit CountingMounter(int k) : kind(k) {}
    void Mount(std::function<void(bool)> done) override { done(true); }
    void DeMount(std::function<void(bool)> done) override { done(false); }
    int kind;
};

class ExporterTest : public ::testing::Test
{
protected:
    // Runs even when an ASSERT ends the test early. A factory left installed would hold references
    // to locals of a finished test.
    void TearDown() override { ZAVFtpDataExporter::SetMounterFactory(nullptr); }
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = std::make_shared<tagDEVICE_ATTRIBUTE>();
};

TEST_F(ExporterTest, DefaultsAndOperationsThatEveryExporterAnswers)
{
    TestExporter exporter(attribute);
    EXPECT_EQ(exporter.PackMark(), 0xA0);
    EXPECT_EQ(exporter.OptionFlag(), 0);
    EXPECT_EQ(exporter.Port(), 21u);
    EXPECT_EQ(exporter.Host(), QString::fromUtf8(ZAVKeyStore::Key("export_ftp_host")));
    EXPECT_TRUE(exporter.GetSavePath().isEmpty());
    exporter.SetPackMark(0xA4);
    exporter.SetOptionFlag(1);
    EXPECT_EQ(exporter.PackMark(), 0xA4);
    EXPECT_EQ(exporter.OptionFlag(), 1);

    std::vector<QJsonObject> replies;
    auto reply = [&](const QJsonObject &r) { replies.push_back(r); };
    exporter.LeaveFilePage(reply);
    // Checked with no waiting in between, so the reply must come during the call. ASSERT stops the
    // test before replies[0] could read an empty vector.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (QJsonObject{{"ERROR", "success"}}));
    // A caller may pass no callback at all.
    exporter.LeaveFilePage(nullptr);
    bool entered = false;
    exporter.EnterFilePage([&](bool ok) { entered = ok; });
    EXPECT_TRUE(entered);

    // Operations this exporter does not support are answered (once, at once) rather than dropped.
    replies.clear();
    exporter.GetModuleList({}, reply);
    exporter.ExportModules({}, reply);
    exporter.ReservedRequest({}, reply);
    exporter.IsFitLogExport(reply);
    // Without this count the loop below would pass on an empty vector.
    ASSERT_EQ(replies.size(), 4u);
    for (const QJsonObject &r : replies) {
        EXPECT_EQ(r["ERROR"].toString(), "FAILURE");
        EXPECT_FALSE(r["ERROR_MESSAGE"].toString().isEmpty());
    }
}

TEST_F(ExporterTest, MountersAreChosenByKindAndReplacedOnEachCall)
{
    TestExporter exporter(attribute);
    std::vector<int> made;
    ZAVFtpDataExporter::SetMounterFactory([&](int kind, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &a) {
        EXPECT_EQ(a, attribute);
        made.push_back(kind);
        return std::make_shared<CountingMounter>(kind);
    });
    struct Case
    {
        int kind;
        bool counting;
    };
    for (const Case &c : std::vector<Case>{{0, false}, {1, true}, {2, false}, {3, true}, {7, false}}) {
        exporter.SetDirMounter(c.kind);
        auto *counting = dynamic_cast<CountingMounter *>(exporter.DirMounter().get());
        EXPECT_EQ(counting != nullptr, c.counting) << c.kind;
        if (counting)
            EXPECT_EQ(counting->kind, c.kind);
        else
            EXPECT_NE(dynamic_cast<ZAVDirMounterEmpty *>(exporter.DirMounter().get()), nullptr) << c.kind;
    }
    // Five calls but only two entries: kinds 0, 2 and 7 get the empty mounter without the factory
    // being asked.
    EXPECT_EQ(made, (std::vector<int>{1, 3}));

    exporter.SetDirMounter(1);
    // A weak pointer does not keep the mounter alive, so its expiry shows that the exporter let go
    // of the old one, even though the kind is the same.
    std::weak_ptr<ZAVDirMounter> first = exporter.DirMounter();
    exporter.SetDirMounter(1);
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(exporter.DirMounter() == nullptr);

    // Without a factory the device-command kinds fall back to the empty mounter.
    ZAVFtpDataExporter::SetMounterFactory(nullptr);
    exporter.SetDirMounter(3);
    EXPECT_NE(dynamic_cast<ZAVDirMounterEmpty *>(exporter.DirMounter().get()), nullptr);
}

TEST_F(ExporterTest, HostPortAndAccountReachTheGetter)
{
    // Declared before the server, so the folder is removed only after the server object is
    // destroyed.
    QTemporaryDir root;
    const QString user = QString::fromUtf8(ZAVKeyStore::Key("export_ftp_user"));
    const QString password = QString::fromUtf8(ZAVKeyStore::Key("export_ftp_password"));
    FtpTestServer server;
    ASSERT_TRUE(server.Start("serve", root.path(), user, password));
    TestExporter exporter(attribute);
    exporter.SetHost("127.0.0.1");
    exporter.SetPort(server.Port());
    exporter.SetUserAndPassword(user, password);
    EXPECT_EQ(exporter.FileGetter()->Host(), "127.0.0.1");
    EXPECT_EQ(exporter.FileGetter()->Port(), server.Port());
    // Counted apart from the result, so a refused login ends the wait at once and fails on ok
    // instead of running into the timeout.
    int answers = 0;
    bool ok = false;
    exporter.FileGetter()->ConnectFtp([&](bool result, QJsonObject) {
        ++answers;
        ok = result;
    });
    ASSERT_TRUE(zavtest::WaitFor([&] { return answers > 0; }));
    EXPECT_TRUE(ok);
}

} // namespace
