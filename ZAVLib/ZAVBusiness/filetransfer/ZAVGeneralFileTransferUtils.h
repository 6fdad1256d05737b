#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"

#include <QString>
#include <memory>

struct tagDEVICE_ATTRIBUTE;
class ZAVGeneralCommandSet;

// Which module of a connected device answers general file transfers for log export, from the
// device's attribute record: the first rule that holds gives the endpoint. The product names the
// rules compare with are settings (comma-separated lists, see kNameListKeys), empty by default.
class ZAV_EXPORT ZAVGeneralFileTransferUtils
{
public:
    // Settings naming the device-name lists A to J of the rules.
    static const char *const kNameListKeys[10];

    // A general command set from (10, 0) over the device's link, addressed to the chosen module.
    static std::shared_ptr<ZAVGeneralCommandSet> GetGeneralCommand(const tagDEVICE_ATTRIBUTE &attribute);
    static MODULE_ID GetGeneralModuleId(const tagDEVICE_ATTRIBUTE &attribute);

    // The chosen endpoint and its log text; upperCase gives the text GetGeneralCommand writes.
    static MODULE_ID Choose(const tagDEVICE_ATTRIBUTE &attribute, bool upperCase, QString *logText);
};
