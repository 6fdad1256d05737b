#pragma once
// The aircraft's module catalogue as data: the selectors in the order they are tried, each a
// setting that holds product names and the number of the module list it runs, and the module
// lists with their entries and product variants. No product name appears in this data, only
// the keys of the settings that hold the names.
#include <cstddef>
#include <cstdint>

namespace uavcatalog {

// Query settings an entry gives its module record beyond the enumerator's defaults.
enum Mark : uint8_t
{
    kSerial = 1,      // not version-only: the serial number is read after the version
    kStrings = 2,     // the strings flag
    kConnected = 4,   // reported connected whatever a pass finds
    kChained = 8,     // queried only after the module before it has ended
    kGroup1002 = 16,  // group number 1002 instead of the position
};

struct Entry
{
    const char *name;  // UTF-8; empty: the enumerator names the module after its device type
    uint8_t type;
    uint8_t index;
    uint8_t marks = 0;
    // 0: the enumerator's default tries and time-out
    uint16_t tries = 0;
    uint16_t timeoutMs = 0;
};

template <typename T>
struct Span
{
    const T *first = nullptr;
    size_t size = 0;
    const T *begin() const { return first; }
    const T *end() const { return first + size; }
};

template <typename T, size_t N>
constexpr Span<T> MakeSpan(const T (&items)[N])
{
    return Span<T>{items, N};
}

struct List
{
    // Empties the enumerator's list before the first entry; otherwise the entries are appended.
    bool clearFirst;
    Span<Entry> entries;
};

// Entries appended after a list's own when the product name is one of the setting's names.
struct Variant
{
    int list;
    const char *setting;
    Span<Entry> entries;
};

struct Selector
{
    const char *setting;
    int list;
};

// Lists by number, from 1; nullptr for a number outside the table.
const List *ListAt(int number);
int ListCount();
Span<Selector> Selectors();
// In the order they are tried.
Span<Variant> Variants();

} // namespace uavcatalog
