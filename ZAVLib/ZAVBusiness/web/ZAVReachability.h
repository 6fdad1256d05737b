#pragma once
#include "ZAVExport.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

// Whether a host answers ICMP echo requests, found out by running the system's "ping" with an
// argument list (never through a shell) and reading its output: a reply line holds the letters
// "ttl" in any case. The host must be an IP address or a host name; anything else is refused
// without starting a program.

// Pings are bounded: a program that neither answers nor ends is killed after this long.
constexpr int64_t kPingBoundMs = 15000;

// done(reachable) runs exactly once, later, on the caller's thread (which must run an event
// loop): true at the first reply line; false when the program writes to standard error, ends
// without a reply line, cannot be started, or outlives kPingBoundMs on ZAVClock.
ZAV_EXPORT void IsConnected(const QString &host, std::function<void(bool reachable)> done);
// The same test waiting for its answer, for worker threads only: on the application's main
// thread it refuses (false) rather than stall the service.
ZAV_EXPORT bool IsConnected(const QString &host);

// The diagnostic step after an FTP failure: logs the host, pings it, logs the outcome, then
// calls done (when it is set).
ZAV_EXPORT void CheckFtpWhenError(const QString &host, std::function<void()> done);

// An IP address, or a host name of letters, digits, "-" and "." (no label starting with "-").
ZAV_EXPORT bool IsValidHostName(const QString &host);

// The ping program and its arguments for a host: ten requests, each waiting at most a second.
ZAV_EXPORT QString PingProgram();
ZAV_EXPORT QStringList PingArguments(const QString &host);

// The trace-route diagnostic of an FTP host, at most five hops; false (and nothing filled) for a
// host that IsValidHostName refuses.
ZAV_EXPORT bool TraceRouteCommand(const QString &host, QString &program, QStringList &arguments);
