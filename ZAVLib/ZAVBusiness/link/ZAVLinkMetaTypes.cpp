#include "ZAVLinkMetaTypes.h"

#include "MODULE_ID.h"
#include "ZAVCmdPacker.h"
#include "ZAVCommand.h"

#include <QCoreApplication>
#include <memory>

void ZAVRegisterLinkMetaTypes()
{
    qRegisterMetaType<ZAVCommand>("ZAVCommand");
    qRegisterMetaType<MODULE_ID>("MODULE_ID");
    qRegisterMetaType<std::shared_ptr<ZAVCmdPacker>>("std::shared_ptr<ZAVCmdPacker>");
}

Q_COREAPP_STARTUP_FUNCTION(ZAVRegisterLinkMetaTypes)
