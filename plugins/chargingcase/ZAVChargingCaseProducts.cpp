/*
 * Answers which product row a device name belongs to, with the names taken from settings and not
 * from the code. Is and IsAny fetch the name through DeviceName and Text at each test, so no name
 * is stored here. A row whose setting is empty matches no device, which switches off whatever
 * other code decides by that row. The fixed labels and setting keys are found by using the row as
 * an index, which a compile-time check makes valid.
 */
#include "ZAVChargingCaseProducts.h"

#include "ZAVKeyStore.h"

#include <array>
#include <utility>

namespace {

using Row = ZAVChargingCaseProducts::Row;

// The row is repeated in its entry so that InRowOrder can compare it with the position.
struct RowName
{
    Row row;
    const char *label;
    const char *setting;
};

// An entry must stand at the position of its row's number. If one is forgotten at the end, the
// array fills up with a zero entry, whose row 0 does not fit its position, and the check below
// stops the build.
constexpr std::array<RowName, ZAVChargingCaseProducts::kRows> kRowNames{{
        {Row::Kw70, "Kw70", "cc_device_name_kw70"},
        {Row::Ky107, "ky107", "cc_device_name_ky107"},
        {Row::Ky100, "ky100", "cc_device_name_ky100"},
        {Row::Ky128, "ky128", "cc_device_name_ky128"},
        {Row::Ky114, "ky114", "cc_device_name_ky114"},
        {Row::Ky121, "ky121", "cc_device_name_ky121"},
        {Row::Ug1000, "ug1000", "cc_device_name_ug1000"},
        {Row::Fo163, "fo163", "cc_device_name_fo163"},
        {Row::Fo170, "fo170", "cc_device_name_fo170"},
        {Row::Fo184, "fo184", "cc_device_name_fo184"},
        {Row::Fo156, "fo156", "cc_device_name_fo156"},
        {Row::HubA, "hub-a", "cc_device_name_hub_a"},
        {Row::HubB, "hub-b", "cc_device_name_hub_b"},
        {Row::HubC, "hub-c", "cc_device_name_hub_c"},
        {Row::Fo114, "fo114", "cc_device_name_fo114"},
        {Row::Fo121, "fo121", "cc_device_name_fo121"},
        {Row::Fo128, "fo128", "cc_device_name_fo128"},
        {Row::Fo142, "fo142", "cc_device_name_fo142"},
        {Row::Fo149, "fo149", "cc_device_name_fo149"},
        {Row::Fo177, "fo177", "cc_device_name_fo177"},
        {Row::Fo191, "fo191", "cc_device_name_fo191"},
        {Row::Uy107, "uy107", "cc_device_name_uy107"},
        {Row::Zi121, "zi121", "cc_device_name_zi121"},
        {Row::Ln100, "ln100", "cc_device_name_ln100"},
}};

constexpr bool InRowOrder()
{
    for (size_t i = 0; i < kRowNames.size(); ++i)
        if (size_t(kRowNames[i].row) != i)
            return false;
    return true;
}
static_assert(InRowOrder(), "each row at its own position");

// There is no range check: the row must be one of the table's. DeviceName searches the table
// instead, so a value outside it gives an empty name there.
const RowName &Find(Row row)
{
    return kRowNames[size_t(row)];
}

// The case model-code table, in its order: the rows that have a model code of their own.
const std::array<std::pair<Row, const char *>, 9> kModelCodes{{
    {Row::Ky128, "ky128"},
    {Row::Ky114, "ky114"},
    {Row::Ky121, "ky121"},
    {Row::Ug1000, "ug1000"},
    {Row::Ky107, "ky107"},
    {Row::Ky100, "ky100"},
    {Row::Fo184, "fo184"},
    {Row::Fo163, "fo163"},
    {Row::Fo170, "fo170"},
}};

} // namespace

std::initializer_list<Row> ZAVChargingCaseProducts::Rows()
{
    // Static because an initializer_list does not own its elements: the returned copy points into
    // this list's array, which must outlive the call.
    static const std::initializer_list<Row> rows{
        Row::Kw70,  Row::Ky107, Row::Ky100, Row::Ky128, Row::Ky114, Row::Ky121, Row::Ug1000, Row::Fo163,
        Row::Fo170, Row::Fo184, Row::Fo156, Row::HubA,  Row::HubB,  Row::HubC,  Row::Fo114,  Row::Fo121,
        Row::Fo128, Row::Fo142, Row::Fo149, Row::Fo177, Row::Fo191, Row::Uy107, Row::Zi121,  Row::Ln100};
    return rows;
}

const char *ZAVChargingCaseProducts::Label(Row row)
{
    return Find(row).label;
}

const char *ZAVChargingCaseProducts::SettingKey(Row row)
{
    return Find(row).setting;
}

QString ZAVChargingCaseProducts::DeviceName(Row row)
{
    for (const RowName &entry : kRowNames)
        if (entry.row == row)
            return Text(entry.setting);
    return QString();
}

bool ZAVChargingCaseProducts::Is(const QString &device, Row row)
{
    const QString name = DeviceName(row);
    // Without the test for an empty name, a device that reports no name would match every row that
    // has no setting. The comparison is exact, including upper and lower case.
    return !name.isEmpty() && device == name;
}

bool ZAVChargingCaseProducts::IsAny(const QString &device, std::initializer_list<Row> rows)
{
    for (const Row row : rows)
        if (Is(device, row))
            return true;
    return false;
}

// Only the nine rows of kModelCodes have a code. A device of another row, such as Fo156, gets
// "Unknown" although Is recognises it.
QString ZAVChargingCaseProducts::LookupCaseModelCode(const QString &device)
{
    for (const auto &entry : kModelCodes)
        if (Is(device, entry.first))
            return QString::fromLatin1(entry.second);
    return QStringLiteral("Unknown");
}

// Trimming matters because names are compared exactly: a line end behind the stored value would
// otherwise keep a row from ever matching.
QString ZAVChargingCaseProducts::Text(const char *key)
{
    return QString::fromUtf8(ZAVKeyStore::Key(QString::fromLatin1(key)).trimmed());
}

// Splits a setting at "|" and drops blank pieces: " a | |b" gives "a" and "b". An empty setting
// splits into one empty piece, which is dropped too, so the list is then empty.
QStringList ZAVChargingCaseProducts::List(const char *key)
{
    QStringList out;
    for (const QString &entry : Text(key).split(QLatin1Char('|')))
        if (!entry.trimmed().isEmpty())
            out << entry.trimmed();
    return out;
}
