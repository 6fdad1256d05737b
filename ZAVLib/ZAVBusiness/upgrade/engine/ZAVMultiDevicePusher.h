#pragma once
#include <QJsonObject>

#include <functional>

// A list of devices that the front end books and a manager pushes to it.
class ZAVMultiDevicePusher
{
public:
    virtual ~ZAVMultiDevicePusher() = default;

    virtual void OnBookDeviceList(QJsonObject request, std::function<void(QJsonObject)> reply) = 0;
    virtual void PushDeviceList() = 0;

protected:
    bool booked_ = false;
};
