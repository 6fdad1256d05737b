#pragma once
#include "Singleton.h"
#include "ZAVExport.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <map>
#include <mutex>
#include <string>

class ZAVAppModel;

// ZAVDevice holds the one model of the process; the service and every plug-in refer to it.
extern template class ZAV_EXPORT Singleton<ZAVAppModel>;

// The process-wide application model: the persistent settings store, a table of in-memory text
// values shared between the service and the plug-ins (the login's "user_token", "email",
// "country_type" and so on), and the protocol sequence counter of every device link.
//
// Use the process's model through ZAVAppModel::instance() or AppModel(); a separately constructed
// model shares nothing with it.
class ZAV_EXPORT ZAVAppModel : public Singleton<ZAVAppModel>
{
public:
    ZAVAppModel();
    ~ZAVAppModel() override;

    // Settings store of the user, one file per application name, opened and closed per call.
    QVariant getSetting(const QString &application, const QString &key);
    void saveSetting(const QString &application, const QString &key, const QVariant &value);
    bool IsContain(const QString &application, const QString &key);

    // Value table. Values are handed out as copies: a reference would outlive the lock and could
    // dangle once another thread erases the key. A missing key is inserted with an empty value.
    QString valueAt(const std::string &key);
    void setValue(const std::string &key, const QString &value);
    bool hasValue(const std::string &key) const;
    void erase(const std::string &key);
    // Appends key=value (value from the table) to a URL query, percent-encoded.
    void addToUrlQuery(QByteArray &query, const std::string &key);

    // Next protocol sequence number: 10000 on the first call, then up to 90000 and round again.
    unsigned int IncSequenceNumber();

private:
    mutable std::mutex m_valueLock;
    // std::string orders bytes as unsigned characters, shorter key first on a common beginning.
    std::map<std::string, QString> m_values;
    unsigned int m_sequence = 0;
    std::mutex m_sequenceLock;
};

ZAV_EXPORT ZAVAppModel &AppModel();
ZAV_EXPORT QString AppModelValue(const std::string &key);
// Appends "&" (unless the query is empty), the key, "=" and the value; key and value are UTF-8,
// percent-encoded with only letters, digits and "-._~" left as they are.
ZAV_EXPORT void addToUrlQuery(QByteArray &query, const QString &key, const QString &value);
