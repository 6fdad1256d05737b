/*
 * Turns one line of an FTP server's long listing into an entry. A regular expression splits the
 * line, then the size, month, day and time are checked one by one. The entry is assigned only
 * after everything has passed, so a rejected line leaves the caller's entry as it was.
 */
#include "tagFTP_FILE_INFO.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

// Matches English month abbreviations in any letter case and gives 1 to 12, or 0 for anything
// else, which the caller rejects.
int MonthNumber(const QString &text)
{
    static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    const QString lower = text.toLower();
    for (int i = 0; i < 12; ++i) {
        if (lower == QLatin1String(kMonths[i]))
            return i + 1;
    }
    return 0;
}

} // namespace

bool ParseFtpListLine(const QString &rawLine, const QDateTime &nowUtc, tagFTP_LIST_ENTRY &entry)
{
    QString line = rawLine;
    while (line.endsWith(QLatin1Char('\r')) || line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    // permissions, links, owner, group, size, month, day, time-or-year, name (which may hold blanks)
    static const QRegularExpression kLine(QStringLiteral(
        "^([dl\\-bcps])[rwxsStTl\\-]{9}[+@.]?\\s+\\d+\\s+\\S+\\s+\\S+\\s+(\\d{1,19})\\s+"
        "([A-Za-z]{3})\\s+(\\d{1,2})\\s+(\\d{1,2}:\\d{2}|\\d{4})\\s(.+)$"));
    const QRegularExpressionMatch m = kLine.match(line);
    if (!m.hasMatch())
        return false;

    bool sizeOk = false;
    // Nineteen digits can still exceed a signed 64-bit integer; toLongLong then reports failure
    // and the line is rejected.
    const qlonglong size = m.captured(2).toLongLong(&sizeOk);
    const int month = MonthNumber(m.captured(3));
    const int day = m.captured(4).toInt();
    if (!sizeOk || size < 0 || month == 0 || day < 1 || day > 31)
        return false;

    QDateTime when;
    const QString timeOrYear = m.captured(5);
    if (timeOrYear.contains(QLatin1Char(':'))) {
        const QTime time = QTime::fromString(timeOrYear, QStringLiteral("h:mm"));
        if (!time.isValid())
            return false;
        int year = nowUtc.date().year();
        QDate date(year, month, day);
        if (!date.isValid())
            return false;
        when = QDateTime(date, time, Qt::UTC);
        // On 2 January, "Dec 30 10:15" in the current year would lie ahead, so it gets the year
        // before. The day of slack keeps a server clock that runs slightly ahead from costing an
        // entry a year.
        if (when > nowUtc.addDays(1)) {
            date = QDate(year - 1, month, day);
            if (!date.isValid())
                return false;
            when = QDateTime(date, time, Qt::UTC);
        }
    } else {
        const QDate date(timeOrYear.toInt(), month, day);
        if (!date.isValid())
            return false;
        when = QDateTime(date, QTime(0, 0), Qt::UTC);
    }

    QString name = m.captured(6);
    QString target;
    const QChar kind = m.captured(1).at(0);
    if (kind == QLatin1Char('l')) {
        // Split at the first arrow: "a -> b" gives the name "a" and the target "b". A link listed
        // without an arrow keeps its whole text as name.
        const int arrow = name.indexOf(QLatin1String(" -> "));
        if (arrow >= 0) {
            target = name.mid(arrow + 4);
            name = name.left(arrow);
        }
    }
    if (name.isEmpty() || name.contains(QChar(0)))
        return false;

    entry = tagFTP_LIST_ENTRY();
    entry.name = name;
    entry.link_target = target;
    entry.size = size;
    entry.modified = when;
    // Devices, pipes and sockets leave all three flags false.
    entry.is_dir = kind == QLatin1Char('d');
    entry.is_symlink = kind == QLatin1Char('l');
    entry.is_file = kind == QLatin1Char('-');
    return true;
}
