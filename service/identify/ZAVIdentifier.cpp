/*
 * Holds the life cycle the identifiers share: the report through the callback, the single pending
 * wait, and the cut-off in Abandon, which the destructor also goes through.
 */
#include "ZAVIdentifier.h"

#include "ZAVGeneralRecords.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

ZAVIdentifier::ZAVIdentifier() = default;

ZAVIdentifier::~ZAVIdentifier()
{
    ZAV_LOG_AS(name.isEmpty() ? QStringLiteral("ZAVIdentifier") : name, Info) << "Release ZAVIdentifier.";
    Abandon();
}

void ZAVIdentifier::ReportResult(bool ok)
{
    if (resultCallback && life.IsAlive())
        resultCallback(ok);
}

void ZAVIdentifier::Abandon()
{
    life.Revoke();
    waitTimer.Stop();
    resultCallback = nullptr;
}

void ZAVIdentifier::Wait(int delayMs, std::function<void()> fn)
{
    waitTimer.Start(delayMs, Watch().Guard(std::move(fn)));
}

void ZAVIdentifier::TakeVersionRecord(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info)
{
    attribute.version.FromNumber(info.appVersion.Value(), tagVERSION::kBuild16);
    attribute.fc_version.FromNumber(info.loaderVersion.Value(), tagVERSION::kDotted4);
    // The two flags are complements: a release gives aux_flag 1 and eng_type 0, anything else
    // gives 0 and 1.
    attribute.aux_flag = info.IsRelease() ? 1 : 0;
    attribute.eng_type = info.IsRelease() ? 0 : 1;
    attribute.board_flag2 = info.Ku107Type();
    // The field need not end with a NUL, so its size limits the scan and a completely filled one
    // is taken whole.
    int length = 0;
    while (length < int(sizeof(info.hardwareId)) && info.hardwareId[length] != '\0')
        ++length;
    attribute.hardware_id = QString::fromLocal8Bit(info.hardwareId, length);
}
