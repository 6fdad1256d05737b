#pragma once
#include "ZAVExport.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QObject>
#include <cstdint>
#include <memory>

// Base of the device objects that a plug-in keeps, one per connected device of its kind. A derived
// object starts its work in Init (every arrival of the device), stops it in UnInit (every removal)
// and reacts to the user's login in LoginReady; all run on the main thread.
class ZAV_EXPORT ZAVDevice : public QObject
{
    Q_OBJECT
public:
    // Shares the service's record for the object's whole life and becomes the record's owner:
    // the one device object that resets it when it goes. A null record is replaced by a fresh one,
    // so Attribute() always refers to a record.
    explicit ZAVDevice(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute);
    // Resets the record, unless a newer device object has taken it over or it has been reset for a
    // new fill since: a device object that a late holder keeps alive must not wipe what the next
    // arrival of the device put into the record.
    ~ZAVDevice() override;

    // The record, read and written in place.
    tagDEVICE_ATTRIBUTE &Attribute() const { return *m_attribute; }
    // For managers and callbacks that may outlive the device object.
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> &SharedAttribute() const { return m_attribute; }

    virtual void Init();
    virtual void UnInit();
    virtual void LoginReady();

private:
    friend class ZAVDeviceDll;
    // Makes this object the record's owner again, for a device object kept across a restart of its
    // device whose record the service reset and filled anew.
    void ClaimAttribute();

    std::shared_ptr<tagDEVICE_ATTRIBUTE> m_attribute;
    uint64_t m_claim = 0;
};
