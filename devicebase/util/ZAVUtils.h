#pragma once
#include "ZAVExport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <string>

// Small helpers shared by the service, the device plug-ins and the logging library. None holds
// state; all may be called from any thread.

// Test-mode switches: a marker folder under the application folder that holds at least one entry
// ("ZAVData/NFZ_DATA_TEST_ENABLE" for the no-fly-zone test data, "ZAVData/USER_CENTER_STAGE_ENABLE"
// for the staging user centre). Looked at on every call.
ZAV_EXPORT bool IsNfzDataTestEnabled();
ZAV_EXPORT bool IsUserCenterStageEnabled();

// Processes of the calling user, matched by the exact name of their executable (or command name).
// Fills the executable's base name, or "<unknown>" when it cannot be read.
ZAV_EXPORT void GetProcessNameById(qint64 pid, std::string &name);
// Ends every running process of that name: asked first, killed when it does not end in time.
ZAV_EXPORT void KillProcessByName(const QString &name);
ZAV_EXPORT bool IsProcessRunning(const QString &name);

// Creates a folder of the user's own data (and every missing level above it) readable by its
// owner only; an existing folder loses group and others' access. True when it exists afterwards.
ZAV_EXPORT bool MakePrivateFolder(const QString &path);

// True and the parsed value when the text is a JSON object (array); otherwise false, the output
// untouched and the parser's error text (Qt's "no error" text for valid JSON of the other kind).
ZAV_EXPORT bool ParseJsonObject(const QByteArray &text, QJsonObject &object, QString &error);
ZAV_EXPORT bool ParseJsonArray(const QByteArray &text, QJsonArray &array, QString &error);

// HMAC signatures of server requests, as lower-case hexadecimal.
ZAV_EXPORT QString HmacSha1Hex(const QByteArray &key, const QByteArray &message);
ZAV_EXPORT QString HmacSha256Hex(const QByteArray &key, const QByteArray &message);

// Index of a dynamic-table value type: uint8 0 ... int64 7, float 8, double 9, string 10; -1 for
// a name it does not know (names are case-sensitive).
ZAV_EXPORT int TypeNameToIndex(const QString &typeName);

// The text of a fixed-size character field: up to the first NUL, at most n characters; empty for
// a null pointer. Never reads beyond n.
ZAV_EXPORT std::string BufferToString(const char *buffer, size_t n);

// Drops the PKCS#7 padding named by the last byte (read as a signed count; zero or negative
// leaves the data as it is, a count at or above the length leaves nothing). The padding bytes
// are not checked.
ZAV_EXPORT QByteArray RemovePkcs7Padding(const QByteArray &data);

// Outside text (a server's answer, a request field, an address) as it goes into one log line: at
// most maxChars characters of it, and when there were more, how many, so that a megabyte field
// never fills the log.
ZAV_EXPORT QString LogExcerpt(const QString &text, int maxChars = 256);

// Lists of names in one setting text, "|" between names ("qa198 | qa1039"). Every list of
// product, device or module names that a setting holds is read with one of these two, so that
// all of them read alike: each name trimmed, compared whole and case-sensitive afterwards.
// The names, empty ones left out.
ZAV_EXPORT QStringList SplitNameList(const QString &text);
// The names by position, for lists whose positions mean something: an empty position stays as an
// empty name; an empty or blank text is an empty list.
ZAV_EXPORT QStringList NameListPositions(const QString &text);
