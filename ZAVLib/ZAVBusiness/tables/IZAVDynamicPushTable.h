#pragma once
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <functional>

// Booking of a pushed record by name at a period; the completion is the front end's answer.
class IZAVDynamicPushTable
{
public:
    virtual ~IZAVDynamicPushTable() = default;
    virtual void Book(const QString &name, uint16_t period, std::function<void(bool, const QJsonObject &)> done) = 0;
};
