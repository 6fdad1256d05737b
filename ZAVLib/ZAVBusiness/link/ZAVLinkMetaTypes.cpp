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
    qRegisterMetaType<uint32_t>("uint32_t");
}

Q_COREAPP_STARTUP_FUNCTION(ZAVRegisterLinkMetaTypes)
