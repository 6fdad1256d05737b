#pragma once
// Fixed texts that several parts of the library share: log module names, file names and the
// keys of the questionnaire link file.

namespace ZAVLibTexts {

// Module names of log lines.
constexpr const char *kLogExportModule = "Log Export";       // log downloads and exports
constexpr const char *kUpgradeAgentModule = "Upgrade Agent"; // firmware file downloads
constexpr const char *kRefreshPackListModule = "Refresh Pack List";
constexpr const char *kUpgraderModule = "Upgrader";

// A device log path that contains this (case-sensitive) is skipped by the log download unless
// every path is asked for.
constexpr const char *kSystemLogArchive = "system.tar.gz";

// The questionnaire link, kept in the application data folder.
constexpr const char *kQuizUrlFile = "quiz_url.ini";
constexpr const char *kQuizInfoGroup = "quiz_info";
constexpr const char *kQuizActivationTimeKey = "activation_time";
constexpr const char *kQuizProductTypeKey = "product_type";
constexpr const char *kQuizUrlKey = "quiz_url";

} // namespace ZAVLibTexts
