#include "LogTestUtil.h"
#include "ZAVLogger.h"

#include <gtest/gtest.h>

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

} // namespace
