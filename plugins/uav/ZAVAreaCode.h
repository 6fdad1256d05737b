#pragma once
#include <QMap>
#include <QString>

#include <cstdint>

// The aircraft's flight controller keeps its region as the numeric country code, the radio
// modules as the two-letter one; this table translates between them. All 249 countries of the
// standard, keyed by the upper-case two-letter code; built on first use and only read afterwards.
const QMap<QString, int32_t> &AreaCodeTable();

// The numeric code of a two-letter code, compared exactly (the caller upper-cases first); -1 for
// an empty text or one the table does not hold.
int32_t GetAreaCodeValueByStr(const QString &code);
// The two-letter code of a numeric code: the first key in key order with that value; empty for a
// negative value or one the table does not hold.
QString GetAreaCodeStrByValue(int32_t value);
