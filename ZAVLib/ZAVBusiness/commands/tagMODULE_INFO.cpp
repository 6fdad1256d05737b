/*
 * Builds one padded text line from the module's fields and logs it at Info level.
 */
#include "tagMODULE_INFO.h"

#include "ZAVLogger.h"

void tagMODULE_INFO::DumpDetail() const
{
    // Padding never cuts: a name longer than 15 characters stays whole and shifts the columns.
    QString line = displayName.leftJustified(15) + QLatin1Char('(')
        + QString::number(module.type).leftJustified(2) + QLatin1Char(':') + QString::number(module.index)
        + QStringLiteral(") ");
    // A silent module's versions, kept from an earlier pass, are left out.
    if (answered)
        line += QStringLiteral("Ldr : ") + loaderVersion.text.leftJustified(12) + QStringLiteral("App : ")
            + appVersion.text.leftJustified(12);
    else
        line += QStringLiteral("device no reply, request timeout!");
    line += QLatin1Char(' ') + deviceString + QLatin1Char(' ') + hardwareText;
    if (queryStrings)
        line += QStringLiteral(" SN : ") + deviceString;
    ZAV_LOG_AS("ZAVDeviceInfoEnumerator", Info) << line;
}
