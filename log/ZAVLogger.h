#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

// Named levels of a log line (the numbers are those the log file and window store).
enum class ZAVLogLevel : int { Error = 0, Warning = 1, Info = 2, Debug = 3, UiInfo = 4, UiError = 5 };

// Where a line is written, taken from the compiler's name of the enclosing function
// (__PRETTY_FUNCTION__): the class name (empty in a free function) and "Class::Method".
// A line written inside a lambda is attributed to the function that holds the lambda.
struct ZAV_EXPORT ZAVLogSite
{
    static ZAVLogSite FromSignature(const char *signature);
    std::string className;
    std::string function;
    // The log section: the class, or the function's own name outside a class.
    std::string Section() const { return className.empty() ? function : className; }
};

// The way every line is written: the class and function come from the compiler, the level by
// name, the page is "main" unless given.
//   ZAV_LOG(Info) << "open | port: " << port;
//   ZAV_LOG_AS("DumpWrite", Debug) << ...;      a section other than the class name
//   ZAV_LOG_PAGE("upgrade", Info) << ...;        the user-facing upgrade page
//   ZAV_LOG_TO(name, "upgrade", UiError) << ...; both a section of its own and another page
//   ZAV_LOGGER(Warning).println("%d blocks", n); the line object itself
// The ZAV_LOG forms ask ZAVLogger::Shows first: a line that nothing would show (a debug line
// while no log window is fed) is never built, and what is streamed into it is not evaluated.
#define ZAV_LOGGER(level) \
    ZAVLogger(ZAVLogSite::FromSignature(__PRETTY_FUNCTION__), QStringLiteral("main"), __LINE__, ZAVLogLevel::level)
#define ZAV_LOG_IF_SHOWN(level, pageName) \
    !ZAVLogger::Shows(ZAVLogLevel::level, pageName) ? static_cast<void>(0) : ZAVLogVoidify() &
#define ZAV_LOG(level) ZAV_LOG_IF_SHOWN(level, "main") ZAV_LOGGER(level).Dump()
#define ZAV_LOG_AS(section, level)                                                                        \
    ZAV_LOG_IF_SHOWN(level, "main")                                                                       \
    ZAVLogger(ZAVLogger::SECTION(section), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),              \
              QStringLiteral("main"), __LINE__, ZAVLogLevel::level)                                       \
        .Dump()
#define ZAV_LOG_PAGE(pageName, level)                                                                     \
    ZAV_LOG_IF_SHOWN(level, pageName)                                                                     \
    ZAVLogger(ZAVLogSite::FromSignature(__PRETTY_FUNCTION__), QStringLiteral(pageName), __LINE__, ZAVLogLevel::level).Dump()
#define ZAV_LOG_TO(section, pageName, level)                                                              \
    ZAV_LOG_IF_SHOWN(level, pageName)                                                                     \
    ZAVLogger(ZAVLogger::SECTION(section), ZAVLogSite::FromSignature(__PRETTY_FUNCTION__),              \
              QStringLiteral(pageName), __LINE__, ZAVLogLevel::level)                                     \
        .Dump()

// Makes the streamed line of a ZAV_LOG form a void expression, the other branch of its test.
struct ZAVLogVoidify
{
    void operator&(std::ostream &) const {}
};

// One log line. Construct it on the stack, stream the text into Dump() (or use println/print_r
// with a literal format), and let it end with the statement: the destructor hands the finished
// line to the log window (when one is attached) and, for levels below 3 of the page "main", to
// the enciphered log file of the run.
//
//   ZAVLogger(ZAVLogger::SECTION("ZAVCmdIo"), "main", "ZAVCmdIo::Open", __LINE__, 2).Dump()
//       << "open | port: " << port;
//
// Levels: 0 error, 1 warning, 2 information, 3 debug (window only), 4/5 window-only
// information/error. Never put tokens, passwords or secrets into a line: the file key is a
// deployment setting and the file is readable by whoever holds it.
class ZAV_EXPORT ZAVLogger
{
public:
    struct SECTION
    {
        SECTION(const QString &moduleName) : name(moduleName) {}
        SECTION(const char *moduleName) : name(QString::fromUtf8(moduleName)) {}
        QString name;
    };

    ZAVLogger(const SECTION &module, const QString &page, const std::string &function, int line, int level);
    // The forms behind the ZAV_LOG macros.
    ZAVLogger(const ZAVLogSite &site, const QString &page, int line, ZAVLogLevel level);
    ZAVLogger(const SECTION &module, const ZAVLogSite &site, const QString &page, int line, ZAVLogLevel level);
    ~ZAVLogger();
    ZAVLogger(const ZAVLogger &) = delete;
    ZAVLogger &operator=(const ZAVLogger &) = delete;

    // Writes the prefix ([date][module padded to 25] ) and returns the line's stream.
    std::ostream &Dump();
    // printf-style; the format must be a literal, outside text goes in through %s.
    void println(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    // A progress line: a carriage return, the prefix, then the text. The window lets the next
    // line of the same page replace it.
    void print_r(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(2, 3);
    ZAVLogger &AddDate();
    ZAVLogger &Page(const QString &page);
    void SendUiAndLog();

    // Whether a finished line of this level and page would go anywhere: the run's file takes the
    // levels below 3 of the pages "main" and "upgrade", the log window every line while a viewer
    // is fed. Cheap when no window is attached: one atomic read.
    static bool Shows(ZAVLogLevel level, const char *page);

    // Queues the text for the log file as it is: no prefix, no level, no window.
    static void DirectWrite(const QString &text);
    static void DirectWriteEx(const QString &text);
    static void Flush();
    static void CreateDebuggerWindow();
    static bool IsDebuggerWindowExist();

    // Cleans the log folder of files older than 30 days and opens this run's file. A second call
    // repeats the clean-up and keeps the file of the first.
    static void CreateDebugger();
    // Every byte of the run's log file written so far (records exactly as stored).
    static QByteArray ConstData();
    // The run's log file as it is on disk (enciphered records); empty when it cannot be read.
    static QByteArray GetCurrentLoggedData();

    static std::ofstream debug_stream;
    static std::ifstream out_stream;
    static std::ofstream chn_debug_stream;
    static QString log_file_name;
    static QString log_file_path;
    static QString chn_log_file_name;
    static QString chn_log_file_path;
    static QString path_for_browser_data_;

private:
    static void WriteLogToFile(std::ofstream &stream, const std::string &line);
    static const int moduleLen;

    std::string module;
    std::string function;
    int line;
    std::ostringstream line_stream;
    bool add_date;
    int level;
    QString page;
};

ZAV_EXPORT std::ostream &operator<<(std::ostream &os, const QJsonArray &array);
ZAV_EXPORT std::ostream &operator<<(std::ostream &os, const QJsonObject &object);
ZAV_EXPORT std::ostream &operator<<(std::ostream &os, const QString &text);
