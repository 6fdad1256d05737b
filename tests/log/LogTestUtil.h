#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Reading back what the logger stored: the independent Python reader for assertions, and a
// quick in-process decode only to wait until the writer thread has caught up.
namespace logtest {

QString KeyText();
// Names the application as the programs do and opens this test program's log file (once).
void EnsureLogger();
// Records of one log file through read_zavlog.py; an unreadable file fails the test.
QList<QByteArray> ReadLog(const QString &path);
// Record texts of a file's bytes, decoded in-process (for waiting, not for asserting).
QList<QByteArray> QuickDecode(const QByteArray &data);
// Waits until the current run's file holds a record containing marker.
bool WaitForStored(const QByteArray &marker, int timeoutMs = 20000);
// The current run's stored records, read once everything logged so far has reached the file.
QList<QByteArray> StoredLines();
// How many of lines are records of module whose text starts with text.
int CountModuleLines(const QList<QByteArray> &lines, const QByteArray &module, const QByteArray &text);
// The prefix a line of module written at the given wall time carries.
QByteArray Prefix(const QByteArray &module, const QByteArray &dateTime);

// Runs the probe program with XDG_DATA_HOME set to dataHome and, when wall is not empty, the
// wall clock fixed at wall. Returns the exit code.
int RunProbe(const QString &dataHome, const QStringList &args, const QByteArray &input,
             const QByteArray &wall, QByteArray *out, QByteArray *err);
// The log folder of a program whose data home is dataHome.
QString LogFolderOf(const QString &dataHome);

} // namespace logtest
