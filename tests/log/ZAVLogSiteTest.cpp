#include "LogTestUtil.h"
#include "ZAVLogUiService.h"
#include "ZAVLogger.h"
#include "ZAVTestUtil.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <mutex>
#include <string>

namespace {

TEST(ZAVLogSite, ClassAndFunctionFromCompilerSignatures)
{
    struct Row
    {
        const char *signature;
        const char *cls;
        const char *function;
    };
    // GCC and clang spellings of what __PRETTY_FUNCTION__ gives in the places the service logs.
    const Row rows[] = {
        {"void ZAVCmdIo::Open(const QString&, int)", "ZAVCmdIo", "ZAVCmdIo::Open"},
        {"ZAVCmdIo::ZAVCmdIo(QObject*)", "ZAVCmdIo", "ZAVCmdIo::ZAVCmdIo"},
        {"virtual ZAVCmdIo::~ZAVCmdIo()", "ZAVCmdIo", "ZAVCmdIo::~ZAVCmdIo"},
        {"static void ZAVLogger::Flush()", "ZAVLogger", "ZAVLogger::Flush"},
        {"ZAVCmdIo::Open(const QString&, int)::<lambda()>", "ZAVCmdIo", "ZAVCmdIo::Open"},
        {"auto ZAVCmdIo::Open(const QString &, int)::(anonymous class)::operator()() const", "ZAVCmdIo",
         "ZAVCmdIo::Open"},
        {"std::function<void(int)> zav::ZAVCommandBase::Make(int) const", "ZAVCommandBase", "ZAVCommandBase::Make"},
        {"void OnAckT(const ZAVCommand&, unsigned int) [with T = tagVERSION]", "", "OnAckT"},
        {"void ZAVInterface<T>::Run() [with T = int]", "ZAVInterface", "ZAVInterface::Run"},
        {"int {anonymous}::Helper(int)", "", "Helper"},
        {"int (anonymous namespace)::Helper(int)", "", "Helper"},
        {"void (anonymous namespace)::Probe::Write(int)", "Probe", "Probe::Write"},
        {"auto (anonymous namespace)::Probe::Write(int)::(anonymous class)::operator()() const", "Probe",
         "Probe::Write"},
        {"int main(int, char**)", "", "main"},
        {"", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.signature);
        const ZAVLogSite site = ZAVLogSite::FromSignature(row.signature);
        EXPECT_EQ(site.className, row.cls);
        EXPECT_EQ(site.function, row.function);
    }
    EXPECT_EQ(ZAVLogSite::FromSignature("void ZAVX::F()").Section(), "ZAVX");
    EXPECT_EQ(ZAVLogSite::FromSignature("void F()").Section(), "F");
    EXPECT_TRUE(ZAVLogSite::FromSignature(nullptr).function.empty());
}

class ZAVLogMacroProbe
{
public:
    void Write(int value)
    {
        ZAV_LOG(Warning) << "macro-line " << value;
        ZAV_LOG_AS("OtherSection", Info) << "macro-section";
        auto inLambda = [] { ZAV_LOG(Error) << "macro-lambda"; };
        inLambda();
        ZAV_LOG(Debug) << "macro-debug-not-stored";
        ZAV_LOG(Info) << "macro-last";
    }
    // A section held in a variable, on a page other than "main".
    void WriteTo(const QString &section)
    {
        ZAV_LOG_TO(section, "upgrade", Warning) << "macro-to-page";
        auto inLambda = [&section] { ZAV_LOG_TO(section, "upgrade", UiError) << "macro-to-lambda"; };
        inLambda();
    }
};

TEST(ZAVLogSite, MacroLinesCarryTheClassAsSectionAndTheirLevel)
{
    logtest::EnsureLogger();
    ZAVLogMacroProbe().Write(7);
    ASSERT_TRUE(logtest::WaitForStored("macro-last"));
    const QList<QByteArray> lines = logtest::ReadLog(ZAVLogger::log_file_path);
    auto find = [&lines](const QByteArray &text) {
        for (const QByteArray &line : lines)
            if (line.contains(text))
                return line;
        return QByteArray();
    };
    EXPECT_TRUE(find("macro-line 7").contains("[ZAVLogMacroProbe         ] macro-line 7"));
    EXPECT_TRUE(find("macro-section").contains("[OtherSection             ] macro-section"));
    EXPECT_TRUE(find("macro-lambda").contains("[ZAVLogMacroProbe         ] macro-lambda"));
    // Debug lines go to the window only, never to the file.
    EXPECT_TRUE(find("macro-debug-not-stored").isEmpty());
}

// Attaches the log window and gives the options of a service fed from it whose viewer folder,
// dir, holds no viewer program: nothing is started and nothing is waited for.
ZAVLogUiService::Options WindowWithoutViewer(const QTemporaryDir &dir)
{
    if (!ZAVLogger::IsDebuggerWindowExist())
        ZAVLogger::CreateDebuggerWindow();
    ZAVLogUiService::Options options;
    options.viewerDir = dir.path();
    options.connectWaitMs = 0;
    options.killWaitMs = 5000;
    return options;
}

// A line with a section and a page of its own reaches the window on that page, tagged with the
// section and carrying its level.
TEST(ZAVLogSite, MacroLinesToAnotherPageKeepTheirSection)
{
    QTemporaryDir noViewer(zavtest::TempRoot() + "/no-viewer-XXXXXX");
    ZAVLogUiService service(WindowWithoutViewer(noViewer), nullptr);
    std::mutex lock;
    QList<QJsonObject> events;
    QObject::connect(&service, &ZAVLogUiService::Out, &service, [&](const QString &msg) {
        const QJsonObject event = QJsonDocument::fromJson(msg.toUtf8()).object();
        std::lock_guard<std::mutex> hold(lock);
        if (event.value("CONTENT").toString().contains("macro-to-"))
            events << event;
    }, Qt::DirectConnection);

    ZAVLogMacroProbe().WriteTo(QStringLiteral("IdentSection"));
    ASSERT_TRUE(zavtest::WaitFor([&] {
        std::lock_guard<std::mutex> hold(lock);
        return events.size() == 2;
    }));
    const char *levels[] = {"WARN", "ERROR"};
    const char *texts[] = {"] macro-to-page", "] macro-to-lambda"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].value("PAGE").toString(), "upgrade");
        EXPECT_EQ(events[i].value("LEVEL").toString(), levels[i]);
        EXPECT_EQ(events[i].value("TAGS").toArray(), QJsonArray{"IdentSection"});
        EXPECT_TRUE(events[i].value("CONTENT").toString().contains("[IdentSection             ]"));
        EXPECT_TRUE(events[i].value("CONTENT").toString().endsWith(texts[i]));
    }
}

// Counts how often a line formats it.
struct Costly
{
    int *formatted;
};

std::ostream &operator<<(std::ostream &os, const Costly &c)
{
    ++*c.formatted;
    return os << "costly";
}

// A line that nothing shows is skipped whole: its arguments are neither evaluated nor formatted.
// Lines the file takes, and every line while a viewer is fed, are built as before.
TEST(ZAVLogSite, LinesNothingShowsAreNeitherEvaluatedNorFormatted)
{
    logtest::EnsureLogger();
    ASSERT_FALSE(ZAVLogUiService::Ptr()); // no viewer is fed (a window entry may exist)
    int evaluated = 0;
    int formatted = 0;
    auto argument = [&] {
        ++evaluated;
        return Costly{&formatted};
    };
    const QString section = QStringLiteral("CostSection");

    ZAV_LOG(Debug) << argument();
    ZAV_LOG_AS("CostSection", Debug) << argument();
    ZAV_LOG_PAGE("upgrade", UiInfo) << argument();
    ZAV_LOG_TO(section, "upgrade", UiError) << argument();
    ZAV_LOG_PAGE("pg-cost", Info) << argument(); // a page the file does not keep
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(ZAVLogger::Shows(ZAVLogLevel::Debug, "main"));
    EXPECT_FALSE(ZAVLogger::Shows(ZAVLogLevel::Info, "pg-cost"));

    // A skipped line is one statement: an else that follows belongs to the caller's if.
    bool elseTaken = false;
    const bool never = evaluated < 0;
    if (never)
        ZAV_LOG(Info) << argument();
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);

    ZAV_LOG(Info) << argument() << " cost-stored-main";
    ZAV_LOG_TO(section, "upgrade", Warning) << argument();
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(formatted, 2);
    ASSERT_TRUE(logtest::WaitForStored("costly cost-stored-main"));

    QTemporaryDir noViewer(zavtest::TempRoot() + "/no-viewer-XXXXXX");
    {
        ZAVLogUiService service(WindowWithoutViewer(noViewer), nullptr);
        EXPECT_TRUE(ZAVLogger::Shows(ZAVLogLevel::Debug, "main"));
        ZAV_LOG(Debug) << argument();
        ZAV_LOG_PAGE("pg-cost", Info) << argument();
        EXPECT_EQ(evaluated, 4);
        EXPECT_EQ(formatted, 4);
    }
    ZAV_LOG(Debug) << argument();
    EXPECT_EQ(evaluated, 4);
}

} // namespace
