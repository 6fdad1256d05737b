/*
 * Supplies the value types and helpers for reading a device's log index: ordering of server keys,
 * path entries, the "latest" range, descrambling, address checks and size sums. The functions keep
 * no state between calls and treat their input as untrusted device data. Malformed numbers and
 * unsuitable addresses are refused with false, while odd sizes are clamped rather than reported.
 */
#include "SortieLogInfo.h"

#include <QHostAddress>

#include <algorithm>
#include <limits>
#include <tuple>

bool FtpKey::operator<(const FtpKey &other) const
{
    // All four fields take part, so two logins on one server are separate entries in FtpPathTable.
    // Keep this in step with operator==, or the map and direct comparisons would disagree about
    // which keys are the same.
    return std::tie(address, port, user, password) < std::tie(other.address, other.port, other.user, other.password);
}

bool FtpKey::operator==(const FtpKey &other) const
{
    return address == other.address && port == other.port && user == other.user && password == other.password;
}

std::shared_ptr<FtpFileInfoEx> FtpFileInfoEx::ForPath(const QString &path)
{
    auto entry = std::make_shared<FtpFileInfoEx>();
    entry->name = path;
    // Only the trailing slash decides: "logs/a/" is a folder, "logs/a" and an empty path are
    // files.
    entry->type = path.endsWith(QLatin1Char('/')) ? tagFTP_FILE_INFO::Folder : tagFTP_FILE_INFO::File;
    return entry;
}

namespace {

// strtoul's reading: white space, an optional sign, then digits. Returns false when there is no
// digit or the value does not fit 32 bits; at is left after the number.
bool ReadNumber(const QByteArray &text, int &at, unsigned &value, QString *error)
{
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r')))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const int first = at;
    uint64_t n = 0;
    bool tooLarge = false;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        n = n * 10 + uint64_t(text[at] - '0');
        // The flag stays set, so it does not matter if n itself wraps on a very long run of
        // digits.
        if (n > 0xFFFFFFFFull)
            tooLarge = true;
        ++at;
    }
    if (at == first) {
        if (error)
            *error = QStringLiteral("invalid stoul argument");
        return false;
    }
    if (tooLarge) {
        if (error)
            *error = QStringLiteral("stoul argument out of range");
        return false;
    }
    // A minus sign wraps as in strtoul: "-1" gives 4294967295.
    value = negative ? unsigned(-int64_t(n)) : unsigned(n);
    return true;
}

} // namespace

bool ParseLatestFile(const QByteArray &text, unsigned &current, unsigned &maximum, QString *error)
{
    int at = 0;
    unsigned first = 0, second = 0;
    if (!ReadNumber(text, at, first, error))
        return false;
    const int slash = text.indexOf('/', at);
    if (slash < 0) {
        // Nothing but the end of the text follows: there is no second number to read.
        if (error)
            *error = QStringLiteral("invalid stoul argument");
        return false;
    }
    at = slash + 1;
    if (!ReadNumber(text, at, second, error))
        return false;
    // The outputs are set only after both numbers were read, so a failed call leaves the caller's
    // values alone. "12/40" gives 12 and 40.
    current = first;
    maximum = second;
    return true;
}

void DescrambleBytes(QByteArray &bytes, const QByteArray &key)
{
    if (key.isEmpty())
        return;
    // With a three-byte key the key indexes run 0, 1, 2, 0, then 0, 1, 2, 0 again.
    int position = 0;
    for (int i = 0; i < bytes.size(); ++i) {
        if (position < key.size()) {
            bytes[i] = char(bytes[i] ^ key[position]);
            ++position;
        } else {
            bytes[i] = char(bytes[i] ^ key[0]);
            position = 0;
        }
    }
}

bool IsUsableLogHost(const QString &address)
{
    QHostAddress host;
    // setAddress only parses and makes no name lookup, so a host name fails here.
    if (!host.setAddress(address) || host.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    // QHostAddress also takes short forms ("1", "127.1"); only the dotted quad a device writes.
    if (host.toString() != address)
        return false;
    return host != QHostAddress(QHostAddress::AnyIPv4) && host != QHostAddress(QHostAddress::Broadcast);
}

int64_t AddSizes(int64_t a, int64_t b)
{
    a = std::max<int64_t>(a, 0);
    b = std::max<int64_t>(b, 0);
    // Comparing against the room left avoids the overflowing addition itself. Both values were
    // raised to at least 0 first, so the subtraction cannot overflow either.
    return b > std::numeric_limits<int64_t>::max() - a ? std::numeric_limits<int64_t>::max() : a + b;
}

int64_t EntryTreeSize(const tagFTP_FILE_INFO &entry)
{
    if (entry.type == tagFTP_FILE_INFO::File || entry.type == tagFTP_FILE_INFO::SymLink)
        return std::max<int64_t>(entry.size, 0);
    // A folder's own listed size is ignored; only what lies below it counts.
    int64_t sum = 0;
    if (entry.children) {
        for (const tagFTP_FILE_INFO &child : *entry.children)
            sum = AddSizes(sum, EntryTreeSize(child));
    }
    return sum;
}
