#include "ZAVIdentifier.h"

#include "ZAVLogger.h"

ZAVIdentifier::ZAVIdentifier() : aliveFlag(std::make_shared<bool>(true))
{
}

ZAVIdentifier::~ZAVIdentifier()
{
    ZAVLogger(ZAVLogger::SECTION(name.isEmpty() ? QStringLiteral("ZAVIdentifier") : name), QStringLiteral("main"),
              "ZAVIdentifier::~ZAVIdentifier", __LINE__, 2)
            .Dump()
        << "Release ZAVIdentifier.";
    *aliveFlag = false;
    resultCallback = nullptr;
}

void ZAVIdentifier::ReportResult(bool ok)
{
    if (resultCallback && *aliveFlag)
        resultCallback(ok);
}

void ZAVIdentifier::Abandon()
{
    *aliveFlag = false;
    resultCallback = nullptr;
}

std::function<bool()> ZAVIdentifier::AliveHook() const
{
    return [alive = aliveFlag]() { return *alive; };
}
