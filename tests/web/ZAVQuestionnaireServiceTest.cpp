// The questionnaire link against the recording server (the cloud's questionnaire address) and a
// stand-in "xdg-open" first on PATH that records what it is asked to open.
#include "CloudCalls.h"
#include "LogRecords.h"
#include "ZAVHostIdentity.h"
#include "ZAVQuestionnaireService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace webtest;

namespace {

const char *const kQuizPath = "/api/questionnaire/quiz_url";

// The answer body is itself JSON text inside the script's JSON. The link is pasted in without
// escaping, so it must hold no quote or backslash.
QJsonObject Link(const QString &link)
{
    return QJsonObject{{"body", QStringLiteral("{\"result\":{\"code\":0,\"message\":\"ok\"},\"data\":\"%1\"}").arg(link)}};
}

// Each test starts without a stored questionnaire state and ends by removing it. Tests script the
// cloud's answer, run an ask through AskOnce and then look at the opened links, the recorded
// request or the store.
class QuestionnaireTest : public CloudTest
{
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        // Test mode moves Qt's standard folders away from the user's own. It is switched on before
        // the store path is first asked for, because the next line deletes that file.
        QStandardPaths::setTestModeEnabled(true);
        QFile::remove(ZAVQuestionnaireService::StorePath());
        QDir().mkpath(QFileInfo(ZAVQuestionnaireService::StorePath()).path());
    }
    void TearDown() override
    {
        QFile::remove(ZAVQuestionnaireService::StorePath());
        CloudTest::TearDown();
    }
    static void Script(const QJsonObject &answer) { Servers::Get().recorder.SetScript(QJsonObject{{kQuizPath, answer}}); }
    // One upgrade request's ask, with the links opened recorded; returns once the answer is handled.
    void AskOnce(ZAVQuestionnaireService &service)
    {
        // Records pile up during a test, so the wait is for one more than there were before this
        // ask, not for a fixed number.
        const int before = Servers::Get().recorder.Records().size();
        service.AskAndShow();
        ASSERT_TRUE(Servers::Get().recorder.WaitForRecords(before + 1));
        ZAV_LOG(Info) << "quiz marker " << ++marker;
        // The answer is handled on this thread: wait until it was, by the log line it writes.
        ASSERT_TRUE(zavtest::WaitFor([&]() {
            QCoreApplication::processEvents();
            return handledLines() > handled;
        }, 30000));
        handled = handledLines();
    }
    // Counts the log lines that mark a handled answer, one text for an answer with a link and one
    // for an answer without. A count is needed because a search would also find the line left by
    // an earlier ask.
    int handledLines() const
    {
        int n = 0;
        for (const QByteArray &line : zavtest::DecodeLogRecords(ZAVLogger::ConstData()))
            n += line.contains("Has Quiz INfo!!!data:") || line.contains("Has no quiz info!");
        return n;
    }
    // The opener holds a pointer to the fixture, so a service that uses it must not outlive the
    // test.
    ZAVQuestionnaireService::Opener Recording() { return [this](const QString &link) { opened << link; }; }

    // Kept in the fixture rather than the service, so links opened before and after a simulated
    // restart land in one list.
    QStringList opened;
    int marker = 0;
    // The number of handled lines at the end of the last AskOnce. The next call waits until the
    // count passes it.
    int handled = 0;
};

TEST_F(QuestionnaireTest, FreshInstallAsksNothing)
{
    ZAVQuestionnaireService service;
    EXPECT_EQ(service.ActivationTime(), 0);
    EXPECT_EQ(service.ProductType(), 0x0FFFFFFF);
    EXPECT_TRUE(service.QuizUrl().isEmpty());
    EXPECT_FALSE(service.HasQuizInfo());
    // An empty link never counts as the stored one, even though the stored link is empty as well.
    EXPECT_FALSE(service.IsSameQuizUrl(""));
    // With no activation time there is nothing to ask about, so no request may leave. Events are
    // run once before the check to let queued work show itself.
    service.AskAndShow();
    QCoreApplication::processEvents();
    EXPECT_TRUE(Servers::Get().recorder.Records().isEmpty());
}

TEST_F(QuestionnaireTest, StoredFactsAndTheirDefaults)
{
    {
        // The inner scope matters: QSettings writes its values out at the latest when it is
        // destroyed, and the service below must find them in the file.
        QSettings store(ZAVQuestionnaireService::StorePath(), QSettings::IniFormat);
        store.setValue("quiz_info/activation_time", 7);
    }
    {
        ZAVQuestionnaireService service;
        EXPECT_EQ(service.ProductType(), 0); // missing from an existing file: 0, not the default
        EXPECT_TRUE(service.HasQuizInfo());
    }
    // Only a positive activation time counts as quiz info. Zero and negative values are stored as
    // given but do not lead to an ask.
    const struct
    {
        int activation;
        bool has;
    } cases[] = {{1, true}, {0, false}, {-3, false}, {0x7FFFFFFF, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.activation);
        ZAVQuestionnaireService service;
        service.SetQuizInfo(c.activation, 5);
        EXPECT_EQ(service.HasQuizInfo(), c.has);
        // Read back while the service is still alive, so SetQuizInfo must not hold its values back
        // until the service ends.
        QSettings store(ZAVQuestionnaireService::StorePath(), QSettings::IniFormat);
        EXPECT_EQ(store.value("quiz_info/activation_time").toInt(), c.activation);
        EXPECT_EQ(store.value("quiz_info/product_type").toInt(), 5);
    }

    // This service starts from what the last pass of the loop stored, 0x7FFFFFFF and 5. The
    // restarted one must still find both, since ClearQuizUrl removes the link alone.
    ZAVQuestionnaireService service;
    service.SetQuizUrl("https://q.example/a");
    EXPECT_TRUE(service.IsSameQuizUrl("https://q.example/a"));
    EXPECT_FALSE(service.IsSameQuizUrl("https://q.example/A"));
    service.ClearQuizUrl();
    ZAVQuestionnaireService restarted;
    EXPECT_TRUE(restarted.QuizUrl().isEmpty());
    EXPECT_EQ(restarted.ActivationTime(), 0x7FFFFFFF);
    EXPECT_EQ(restarted.ProductType(), 5);
}

TEST_F(QuestionnaireTest, NewLinkIsOpenedOnceAlsoAcrossARestart)
{
    Script(Link("https://q.example/s?id=1"));
    {
        ZAVQuestionnaireService service;
        service.SetOpener(Recording());
        service.SetQuizInfo(1614556800, 42);
        AskOnce(service);
        EXPECT_EQ(opened, QStringList{"https://q.example/s?id=1"});
        const QJsonObject record = LastRecord();
        EXPECT_EQ(record.value("method").toString(), "GET");
        EXPECT_EQ(record.value("path").toString(), kQuizPath);
        const QString query = record.value("query").toString();
        EXPECT_EQ(QueryKeys(query), (QStringList{"device_id", "activation_time", "product_type", "app_type"}));
        // The request carries the MD5 of the machine id in hex, not the id itself.
        const QString expectedId = QString::fromLatin1(
            QCryptographicHash::hash(MachineIdFromMac().toLocal8Bit(), QCryptographicHash::Md5).toHex());
        EXPECT_EQ(QueryValue(query, "device_id"), expectedId);
        EXPECT_EQ(QueryValue(query, "activation_time"), "1614556800");
        EXPECT_EQ(QueryValue(query, "product_type"), "42");
        EXPECT_EQ(QueryValue(query, "app_type"), "5");

        // The second ask still sends its request, as AskOnce waits for it. Only the opening is
        // left out, because the link equals the stored one.
        AskOnce(service);
        EXPECT_EQ(opened.size(), 1);
        EXPECT_TRUE(zavtest::HasLogLine("quiz url has shown!"));
    }
    {
        // No SetQuizInfo here: the activation time that allows the ask and the link already shown
        // must both come from the store.
        ZAVQuestionnaireService restarted;
        restarted.SetOpener(Recording());
        AskOnce(restarted);
        EXPECT_EQ(opened.size(), 1);
        // A different link counts as new. It is opened and takes the place of the old one in the
        // store.
        Script(Link("https://q.example/s?id=2"));
        AskOnce(restarted);
        EXPECT_EQ(opened, (QStringList{"https://q.example/s?id=1", "https://q.example/s?id=2"}));
        EXPECT_EQ(restarted.QuizUrl(), "https://q.example/s?id=2");
    }
}

TEST_F(QuestionnaireTest, OnlyWebLinksWithAHostAreOpenedOrStored)
{
    ZAVQuestionnaireService service;
    service.SetOpener(Recording());
    service.SetQuizInfo(1, 5);
    // An older link is stored first, so a refused link that overwrote it, or cleared it, would be
    // noticed.
    service.SetQuizUrl("https://q.example/old");
    // Refused are schemes other than http and https, web links without a host, relative text and
    // empty text.
    const char *const refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ftp://q.example/x",
                                   "https:///no-host", "q.example/relative", "x-desktop-handler://q.example/run",
                                   "", "http://"};
    for (const char *link : refused) {
        SCOPED_TRACE(link);
        service.ShowAnswer(true, QString::fromLatin1(link), 1, 5);
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_EQ(service.QuizUrl(), "https://q.example/old");
    }
    EXPECT_TRUE(zavtest::HasLogLine("quiz url refused"));
    // The scheme is matched without regard to case, and the link reaches the opener letter for
    // letter, with its port, query and fragment.
    for (const char *link : {"http://q.example/x", "HTTPS://Q.example:8443/y?z=1#f"}) {
        SCOPED_TRACE(link);
        service.ShowAnswer(true, QString::fromLatin1(link), 1, 5);
        EXPECT_EQ(opened.last(), QString::fromLatin1(link));
    }
}

TEST_F(QuestionnaireTest, FailedAnswerOnlyLogs)
{
    // The answer arrives as sound JSON, but its result code is not 0 and it has no data, so
    // nothing is opened or stored.
    Script(QJsonObject{{"body", "{\"result\":{\"code\":3,\"message\":\"none\"}}"}});
    ZAVQuestionnaireService service;
    service.SetOpener(Recording());
    service.SetQuizInfo(1, 5);
    AskOnce(service);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(service.QuizUrl().isEmpty());
    EXPECT_TRUE(zavtest::HasLogLine("Has no quiz info!"));
}

TEST_F(QuestionnaireTest, DefaultOpenerHandsTheLinkToXdgOpenAsOneArgument)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString log = bin.filePath("opened.txt");
    {
        // The scope closes the stub before it is used. Until then its text may still sit in a
        // buffer, and Linux refuses to execute a file that is open for writing.
        QFile stub(bin.filePath("xdg-open"));
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        // The arg() call fills only %1, while both %s stay for the shell's printf. The stub writes
        // its argument count and first argument, so a link split in two would show as "2|".
        stub.write(QStringLiteral("#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '%1'\n").arg(log).toUtf8());
        stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);
    // The "&" would end a command in a shell and the space would split an argument. The link must
    // arrive whole, with the space encoded as %20.
    Script(Link("https://q.example/s?a=1&b=two words"));
    ZAVQuestionnaireService service;
    service.SetQuizInfo(1, 5);
    AskOnce(service);
    QByteArray seen;
    // The opener runs as a program of its own and may finish after AskOnce returns. Waiting for
    // the line break avoids reading a half-written line. The check is not fatal, so PATH is put
    // back even if the wait runs out.
    EXPECT_TRUE(zavtest::WaitFor([&]() {
        QFile f(log);
        seen = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        return seen.endsWith('\n');
    }, 30000));
    qputenv("PATH", oldPath);
    EXPECT_EQ(seen, "1|https://q.example/s?a=1&b=two%20words\n");
}

} // namespace
