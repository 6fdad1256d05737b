#pragma once
#include "ZAVCmdIo.h"
#include "ZAVIdentifier.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <memory>
#include <new>
#include <stdexcept>

// The identification frame shared by every identifier kind T: Identify keeps the result callback
// and the record, and starts T::Begin on a device whose link is open, or fails at once.
template <typename T>
class ZAVIdentifierInterface : public ZAVIdentifier
{
public:
    ~ZAVIdentifierInterface() override = default;

    void Identify(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, ResultCallback callback) override
    {
        resultCallback = std::move(callback);
        record = std::move(attribute);
        if (record && record->cmd_io && record->cmd_io->IsOpen())
            Begin(*record);
        else
            ReportResult(false);
    }

    std::shared_ptr<ZAVIdentifier> CreateIdentifier() override
    {
        try {
            return std::make_shared<T>();
        } catch (const std::bad_alloc &) {
            throw std::runtime_error("fail while create a new identifier object");
        }
    }

    virtual void Begin(tagDEVICE_ATTRIBUTE &attribute) = 0;
};
