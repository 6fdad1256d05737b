/*
 * Registers the link's types with Qt by name once the application object exists.
 */
#include "ZAVLinkMetaTypes.h"

#include "MODULE_ID.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"

#include <QCoreApplication>
#include <cstdint>
#include <memory>
#include <vector>

void ZAVRegisterLinkMetaTypes()
{
    qRegisterMetaType<ZAVCommand>("ZAVCommand");
    qRegisterMetaType<MODULE_ID>("MODULE_ID");
    qRegisterMetaType<std::shared_ptr<ZAVCmdPacker>>("std::shared_ptr<ZAVCmdPacker>");
    qRegisterMetaType<std::vector<char>>("std::vector<char>");
    // Qt looks up a queued signal's arguments by the spelling in its signature, so typedefs are
    // registered under their own names too.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<uint8_t>("uint8_t");
}

Q_COREAPP_STARTUP_FUNCTION(ZAVRegisterLinkMetaTypes)
