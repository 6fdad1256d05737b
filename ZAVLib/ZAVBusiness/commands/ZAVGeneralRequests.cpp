/*
 * Builds request records from host values, each starting zeroed so that bytes left unset go out as
 * zero.
 */
#include "ZAVGeneralRequests.h"

#include <QTimeZone>
#include <cstring>

tagDATE_TIME tagDATE_TIME::FromLocal(const QDateTime &local)
{
    const QDate date = local.date();
    const QTime time = local.time();
    tagDATE_TIME out{};
    out.year = static_cast<uint16_t>(date.year());
    out.month = static_cast<uint8_t>(date.month());
    out.day = static_cast<uint8_t>(date.day());
    out.hour = static_cast<uint8_t>(time.hour());
    out.minute = static_cast<uint8_t>(time.minute());
    out.second = static_cast<uint8_t>(time.second());
    return out;
}

tagDATE_TIME_EX tagDATE_TIME_EX::FromLocal(const QDateTime &local)
{
    tagDATE_TIME_EX out{};
    out.local = tagDATE_TIME::FromLocal(local);
    // Qt gives the offset in seconds, negative west of UTC: 19800 / 60 = 330 for UTC+5:30.
    out.utcOffsetMinutes = static_cast<int16_t>(local.timeZone().standardTimeOffset(local) / 60);
    return out;
}

tagSYSTEM_MODE tagSYSTEM_MODE::Make(uint16_t mode, const char *text)
{
    tagSYSTEM_MODE out{};
    out.mode = mode;
    std::memset(out.text, 0, sizeof(out.text));
    // A text of 32 or more characters fills the field and leaves no NUL; a null text leaves it all
    // zero.
    if (text)
        std::memcpy(out.text, text, strnlen(text, sizeof(out.text)));
    return out;
}
