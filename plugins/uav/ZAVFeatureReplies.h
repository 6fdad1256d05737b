#pragma once
#include <QJsonObject>
#include <QString>

// Reply shapes shared by the aircraft's feature managers (simulator, payload kit, gimbal): the
// front end reads the three failure codes in upper case beside "ERROR".
namespace ZAVFeatureReplies {

inline QJsonObject Success()
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}};
}

inline QJsonObject Success(const QJsonObject &value)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("success")}, {QStringLiteral("VALUE"), value}};
}

inline QJsonObject Failure(int type, int sub, int step)
{
    return QJsonObject{{QStringLiteral("ERROR"), QStringLiteral("failure")},
                       {QStringLiteral("ERROR_TYPE_CODE"), type},
                       {QStringLiteral("ERROR_SUB_CODE"), sub},
                       {QStringLiteral("ERROR_STEP_CODE"), step}};
}

} // namespace ZAVFeatureReplies
