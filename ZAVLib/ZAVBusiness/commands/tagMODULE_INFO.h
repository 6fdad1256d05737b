#pragma once
#include "MODULE_ID.h"
#include "ZAVExport.h"
#include "tagVERSION.h"

#include <QMap>
#include <QString>
#include <cstdint>

// One module of a device (flight controller, gimbal, camera, battery, ...) as the device
// information enumerator keeps it: where to ask, how to ask, and what the last pass learnt.
struct ZAV_EXPORT tagMODULE_INFO
{
    // Every query of this module is addressed here.
    MODULE_ID module;
    // Name in log lines and for FindModuleId.
    QString displayName;
    // Sends of the version query and the wait for each reply.
    int32_t tries = 3;
    int32_t timeoutMs = 500;
    // Started when the module before it in the list finishes, not with the first wave.
    bool followsPrevious = false;
    // Finished after the version step; otherwise the attribute text (the module's serial number)
    // is read after a version answer, with that request's own tries.
    bool versionOnly = true;
    // A version-only module whose attribute text is still read after its version answer, with
    // short tries of its own; the dump then shows the text as the serial number.
    bool queryStrings = false;
    // Given by the module list, never by a pass.
    bool connected = false;
    // The module's state as its list user sets it; 1003 marks a module put in by hand.
    int32_t status = 0;
    // The module's group: its position in the list unless the list gives one (modules of one
    // group take one firmware image together).
    int32_t order = 0;
    // Carried for the users of the list; the enumerator only stores them.
    bool hasExtraTable = false;
    bool extraFlag = true;
    MODULE_ID secondModule{0, 0};
    QMap<uint32_t, QString> extraTable;

    // Format 1 texts ("01.02.03.04"); kept from an earlier pass when the module is silent.
    tagVERSION appVersion;
    tagVERSION loaderVersion;
    // The module answered its version query in the last pass, from its application or loader.
    bool answered = false;
    // The second word of the module's attribute text.
    QString deviceString;
    // The printable leading text of the version reply.
    QString hardwareText;

    // One log line with the name, endpoint, versions (or the silence) and texts.
    void DumpDetail() const;
};
