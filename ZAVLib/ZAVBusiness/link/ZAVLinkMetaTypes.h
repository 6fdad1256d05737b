#pragma once
#include "ZAVExport.h"

// Registers the device link's value types with Qt's meta-type system under the names that signals
// use ("ZAVCommand", "MODULE_ID", "std::shared_ptr<ZAVCmdPacker>", and "std::vector<char>",
// "uint32_t", "uint16_t", "uint8_t" of the push signals), so queued connections across threads
// can carry them. The command sets register their own push types (ZAVCommandMetaTypes). Runs by
// itself when the library is loaded (or when the application object is created, whichever is
// later); calling it again does no harm.
ZAV_EXPORT void ZAVRegisterLinkMetaTypes();
