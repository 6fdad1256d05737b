/*
 * Builds one log line per object and sends it to the log window and a file queue when the object
 * ends. A ZAVLogSite cut from the compiler's signature names the section, Dump writes the prefix
 * into line_stream, and SendUiAndLog passes the finished text to the entry and, by level and page,
 * to one of two static streams. CreateDebugger opens the run's file and CreateDebuggerWindow sets
 * the entry. The entry pointer is guarded by a read-write lock, the run's file by
 * LogFileWriter::FileLock.
 */
#include "ZAVLogger.h"

#include "LogFileWriter.h"
#include "ZAVClock.h"
#include "ZAVKeyStore.h"
#include "ZAVLogFolder.h"
#include "ZAVLogUiEntry.h"
#include "ZAVUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QReadLocker>
#include <QReadWriteLock>
#include <QWriteLocker>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

std::ofstream ZAVLogger::debug_stream;
std::ifstream ZAVLogger::out_stream;
std::ofstream ZAVLogger::chn_debug_stream;
QString ZAVLogger::log_file_name;
QString ZAVLogger::log_file_path;
QString ZAVLogger::chn_log_file_name;
QString ZAVLogger::chn_log_file_path;
QString ZAVLogger::path_for_browser_data_;
const int ZAVLogger::moduleLen = 25;

namespace {

// The process-wide log-window entry; lines are finished on any thread while the entry may be
// going away with the application object.
QReadWriteLock g_entryLock(QReadWriteLock::Recursive);
ZAVLogUiEntry *g_entry = nullptr;
// Whether g_entry is set, readable without the lock by every line that asks whether it is shown.
std::atomic<bool> g_hasEntry{false};

// Levels 4 and 5 share the words of 2 and 0 but stay out of the file: UiError (5) reads ERROR in
// the window and is not stored.
QString LevelText(int level)
{
    switch (level) {
    case 0: return QStringLiteral("ERROR");
    case 1: return QStringLiteral("WARN");
    case 2: return QStringLiteral("INFO");
    case 3: return QStringLiteral("DEBUG");
    case 4: return QStringLiteral("INFO");
    case 5: return QStringLiteral("ERROR");
    default: return QStringLiteral("UNKOWN");
    }
}

QString Format(const char *format, va_list ap)
{
    return format ? QString::vasprintf(format, ap) : QString();
}

} // namespace

// Entry bookkeeping used by ZAVLogUiEntry's destructor.
void ZAVLogger_ForgetEntry(ZAVLogUiEntry *entry)
{
    // The write lock waits until no line is being forwarded, so the entry does not go away under a
    // reader. An entry that is no longer the current one changes nothing.
    QWriteLocker lock(&g_entryLock);
    if (g_entry == entry) {
        g_entry = nullptr;
        g_hasEntry = false;
    }
}

ZAVLogger::ZAVLogger(const SECTION &moduleName, const QString &pageName, const std::string &functionName,
                     int sourceLine, int lineLevel)
    : module(moduleName.name.toUtf8().toStdString()),
      function(functionName),
      line(sourceLine),
      add_date(true),
      level(lineLevel),
      page(pageName)
{
}

ZAVLogger::ZAVLogger(const ZAVLogSite &site, const QString &pageName, int sourceLine, ZAVLogLevel lineLevel)
    : ZAVLogger(SECTION(QString::fromStdString(site.Section())), pageName, site.function, sourceLine, int(lineLevel))
{
}

ZAVLogger::ZAVLogger(const SECTION &moduleName, const ZAVLogSite &site, const QString &pageName, int sourceLine,
                     ZAVLogLevel lineLevel)
    : ZAVLogger(moduleName, pageName, site.function, sourceLine, int(lineLevel))
{
}

// Finds the parameter list going forward, the start of the name going backward, then drops
// template arguments. For "void ns::Map<int, long>::Put(int)" this gives "ns::Map<int,
// long>::Put", then "ns::Map::Put", and ends with className "Map" and function "Map::Put". A null
// signature gives an empty site.
ZAVLogSite ZAVLogSite::FromSignature(const char *signature)
{
    ZAVLogSite site;
    if (!signature)
        return site;
    std::string text(signature);
    // Clang spells the anonymous namespace with a parenthesis and a space; GCC's spelling keeps
    // the name one word for the scan below.
    static const std::string clangAnonymous = "(anonymous namespace)";
    for (size_t at = text.find(clangAnonymous); at != std::string::npos; at = text.find(clangAnonymous, at))
        text.replace(at, clangAnonymous.size(), "{anonymous}");
    // The name ends at the first parenthesis outside template brackets: the return type may
    // hold some ("std::function<void(int)> X::F(int)"), the name itself may be a template.
    int depth = 0;
    size_t open = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    if (open == std::string::npos)
        open = text.size();
    size_t begin = open;
    depth = 0;
    // Read backwards, so the brackets count the other way round. Only a space outside them ends
    // the name; the one in "Map<int, long>" does not.
    while (begin > 0) {
        const char c = text[begin - 1];
        if (c == '>')
            ++depth;
        else if (c == '<')
            --depth;
        else if (c == ' ' && depth == 0)
            break;
        --begin;
    }
    std::string qualified = text.substr(begin, open - begin);
    // Template arguments of the name say nothing the log needs.
    std::string plain;
    depth = 0;
    for (char c : qualified) {
        if (c == '<')
            ++depth;
        else if (c == '>' && depth > 0)
            --depth;
        else if (depth == 0)
            plain += c;
    }
    const size_t last = plain.rfind("::");
    if (last == std::string::npos) {
        site.function = plain;
        return site;
    }
    std::string scope = plain.substr(0, last);
    const std::string method = plain.substr(last + 2);
    const size_t outer = scope.rfind("::");
    if (outer != std::string::npos)
        scope = scope.substr(outer + 2);
    // A function in an anonymous namespace has no class: "{anonymous}::Go" gives function "Go" and
    // an empty className, so Section falls back to the function.
    if (scope.empty() || scope.front() == '{') {
        site.function = method;
        return site;
    }
    site.className = scope;
    site.function = scope + "::" + method;
    return site;
}

ZAVLogger::~ZAVLogger()
{
    if (line_stream.tellp() > 0)
        SendUiAndLog();
}

std::ostream &ZAVLogger::Dump()
{
    std::string prefix;
    if (add_date) {
        prefix += '[';
        prefix += ZAVClock::Current()->WallNow().toString(QStringLiteral("yyyy_MM_dd hh:mm:ss.zzz")).toStdString();
        prefix += ']';
    }
    // Cut or padded to moduleLen, so that the texts line up: "ZAVLogUiService" has 15 characters
    // and gets 10 spaces.
    std::string column = module.substr(0, size_t(moduleLen));
    column.resize(size_t(moduleLen), ' ');
    prefix += '[';
    prefix += column;
    prefix += "] ";
    line_stream << prefix;
    return line_stream;
}

void ZAVLogger::println(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const QString text = Format(format, ap);
    va_end(ap);
    Dump() << text.toUtf8().constData();
}

void ZAVLogger::print_r(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const QString text = Format(format, ap);
    va_end(ap);
    // Goes in before the prefix: SendUiAndLog strips a carriage return only at the end of the
    // text, so this one reaches the window.
    line_stream << '\r';
    Dump() << text.toUtf8().constData();
}

ZAVLogger &ZAVLogger::AddDate()
{
    add_date = true;
    return *this;
}

ZAVLogger &ZAVLogger::Page(const QString &pageName)
{
    page = pageName;
    return *this;
}

void ZAVLogger::SendUiAndLog()
{
    std::string text = line_stream.str();
    // At most one carriage return and then one line feed are removed, in that order: "done\n\r"
    // becomes "done". Line breaks inside the text stay.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();

    {
        // Held for the whole of Forward, which makes ZAVLogger_ForgetEntry, and with it the
        // entry's destructor, wait.
        QReadLocker lock(&g_entryLock);
        if (g_entry)
            g_entry->Forward(page, QString::fromUtf8(text.data(), int(text.size())), LevelText(level));
    }

    // These levels and pages must match those in Shows: if only this test is widened, the ZAV_LOG
    // macros still skip the added lines while no window is fed.
    if (level < 3) {
        if (page == QLatin1String("main"))
            WriteLogToFile(debug_stream, text);
        else if (page == QLatin1String("upgrade"))
            WriteLogToFile(chn_debug_stream, text);
    }
}

bool ZAVLogger::Shows(ZAVLogLevel level, const char *pageName)
{
    if (int(level) < 3 && pageName &&
        (std::strcmp(pageName, "main") == 0 || std::strcmp(pageName, "upgrade") == 0))
        return true;
    // The flag is only a quick hint. When it is set, the pointer is tested again under the lock,
    // since the entry may have gone in between.
    if (!g_hasEntry.load(std::memory_order_relaxed))
        return false;
    QReadLocker lock(&g_entryLock);
    return g_entry && g_entry->Feeds();
}

void ZAVLogger::DirectWrite(const QString &text)
{
    if (!text.isEmpty())
        WriteLogToFile(debug_stream, text.toUtf8().toStdString());
}

void ZAVLogger::DirectWriteEx(const QString &text)
{
    DirectWrite(text);
}

void ZAVLogger::Flush()
{
    std::cout.flush();
    std::fflush(stdout);
}

void ZAVLogger::CreateDebuggerWindow()
{
    // Built before the lock is taken, so a line written during construction can still take it for
    // reading.
    auto *entry = new ZAVLogUiEntry(QCoreApplication::instance());
    QWriteLocker lock(&g_entryLock);
    g_entry = entry;
    g_hasEntry = true;
}

bool ZAVLogger::IsDebuggerWindowExist()
{
    QReadLocker lock(&g_entryLock);
    return g_entry != nullptr;
}

void ZAVLogger::CreateDebugger()
{
    // Held to the end, because ConstData and GetCurrentLoggedData use the path and the read stream
    // set here under the same lock.
    std::lock_guard<std::mutex> lock(LogFileWriter::FileLock());
    const QString folder = ZAVLogFolder::Path();
    path_for_browser_data_ = folder;
    if (folder.isEmpty()) {
        std::fputs("ZAVLogger: the application data folder is not an absolute path; no log file is written\n",
                   stderr);
        return;
    }
    ZAVLogFolder::RemoveOldLogFiles(folder);
    // Log files are the owner's only, and so is the folder that lists them.
    MakePrivateFolder(folder);
    if (debug_stream.is_open())
        return;

    // The key is looked up before the file is made, so a missing key leaves no empty file behind.
    const QByteArray key = ZAVKeyStore::Key(QStringLiteral("log_key"));
    if (key.isEmpty()) {
        std::fputs("ZAVLogger: the log key \"log_key\" is missing; no log file is written\n", stderr);
        return;
    }
    const QString name = ZAVLogFolder::CreateLogFile(folder, ZAVClock::Current()->WallNow());
    if (name.isEmpty()) {
        std::fprintf(stderr, "ZAVLogger: cannot create a log file in %s\n", folder.toUtf8().constData());
        return;
    }
    log_file_name = name;
    log_file_path = folder + QLatin1Char('/') + name;
    LogFileWriter::SetKeyLocked(key);
    LogFileWriter::ResetGoodEndLocked();
    const std::string path = log_file_path.toStdString();
    debug_stream.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (debug_stream.is_open())
        debug_stream.clear();
    // A second, read-only handle on the same file lets ConstData seek without moving the write
    // position.
    out_stream.open(path, std::ios::in | std::ios::binary);
    if (out_stream.is_open())
        out_stream.clear();
}

void ZAVLogger::WriteLogToFile(std::ofstream &stream, const std::string &text)
{
    // The stream goes in by address; the callers pass static members, which do not go away with
    // the line object.
    LogFileWriter::Instance().Queue(&stream, text);
}

QByteArray ZAVLogger::ConstData()
{
    // Read afresh from the start each time instead of keeping a copy that grows with the log;
    // the writer holds the same lock per record, so only whole records are seen.
    std::lock_guard<std::mutex> lock(LogFileWriter::FileLock());
    QByteArray data;
    if (!out_stream.is_open())
        return data;
    // A read that ran into the end leaves the fail bit set, and seekg does nothing while it is
    // set.
    out_stream.clear();
    out_stream.seekg(0, std::ios::beg);
    char buf[65536];
    // The last, short block sets the fail bit but still counts: 70000 bytes come as 65536 and
    // 4464, then a read of 0 ends the loop.
    while (out_stream.read(buf, sizeof buf) || out_stream.gcount() > 0)
        data.append(buf, int(out_stream.gcount()));
    out_stream.clear();
    return data;
}

QByteArray ZAVLogger::GetCurrentLoggedData()
{
    std::lock_guard<std::mutex> lock(LogFileWriter::FileLock());
    // The path is empty until CreateDebugger has made a file. Reading by path does not depend on
    // out_stream being open.
    if (log_file_path.isEmpty())
        return QByteArray();
    QFile file(log_file_path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

std::ostream &operator<<(std::ostream &os, const QJsonArray &array)
{
    // Indented JSON ends with a line feed, which SendUiAndLog removes when the array comes last in
    // the line.
    return os << QJsonDocument(array).toJson(QJsonDocument::Indented).constData();
}

std::ostream &operator<<(std::ostream &os, const QJsonObject &object)
{
    return os << QJsonDocument(object).toJson(QJsonDocument::Compact).constData();
}

std::ostream &operator<<(std::ostream &os, const QString &text)
{
    return os << text.toUtf8().constData();
}
