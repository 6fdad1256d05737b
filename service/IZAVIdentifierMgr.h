#pragma once
#include "DEV_DESC.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QString>

#include <functional>
#include <memory>

// Reports the end of one identification: success, and the record the identifier filled.
using IdentifyResultCallback = std::function<void(bool success, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)>;

// What the device manager needs of device identification: it hands over a device file whose
// record carries an open command link and later hears, once, whether the record could be filled.
class IZAVIdentifierMgr
{
public:
    virtual ~IZAVIdentifierMgr() = default;

    // Where every identification reports; set once, before the first Identify.
    virtual void SetResultCallback(IdentifyResultCallback callback) = 0;
    // Starts identifying the device of the descriptor; its record's command link is open. The
    // result comes through the callback, exactly once, unless Cancel comes first.
    virtual void Identify(const DEV_DESC &desc, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute) = 0;
    // The device file has gone: its identification stops and reports nothing.
    virtual void Cancel(const QString &fileName) = 0;
};
