#include "ZAVAppModel.h"

#include "ZAVUtils.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <memory>

// The one model of the process, made while ZAVDevice is loaded, before anyone can ask for it.
template <class T>
T *Singleton<T>::_instance = new T();
template class Singleton<ZAVAppModel>;

namespace {

constexpr unsigned int kFirstSequence = 10000;
constexpr unsigned int kLastSequence = 90000;

// Settings names are registry paths where the service came from: "ZAV\ZAV Velmar 2\Voltra" opens
// three key levels. Here the same levels become folders under the user's configuration folder,
// so no file or folder name carries a backslash.
QString StorePath(QString name)
{
    return name.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

std::unique_ptr<QSettings> OpenStore(const QString &application)
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       StorePath(QStringLiteral("ZAV\\ZAV Velmar 2\\Voltra")),
                                       StorePath(application));
}

} // namespace

ZAVAppModel::ZAVAppModel() = default;
ZAVAppModel::~ZAVAppModel() = default;

QVariant ZAVAppModel::getSetting(const QString &application, const QString &key)
{
    auto store = OpenStore(application);
    return store->value(key, QVariant());
}

void ZAVAppModel::saveSetting(const QString &application, const QString &key, const QVariant &value)
{
    auto store = OpenStore(application);
    // The stores hold the account's profile: their folder and files are the user's only, the
    // folder made so before the first file appears in it.
    MakePrivateFolder(QFileInfo(store->fileName()).absolutePath());
    store->setValue(key, value);
    store->sync();
    QFile::setPermissions(store->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool ZAVAppModel::IsContain(const QString &application, const QString &key)
{
    auto store = OpenStore(application);
    return store->contains(key);
}

QString ZAVAppModel::valueAt(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_valueLock);
    return m_values[key];
}

void ZAVAppModel::setValue(const std::string &key, const QString &value)
{
    std::lock_guard<std::mutex> lock(m_valueLock);
    m_values[key] = value;
}

bool ZAVAppModel::hasValue(const std::string &key) const
{
    std::lock_guard<std::mutex> lock(m_valueLock);
    return m_values.find(key) != m_values.end();
}

void ZAVAppModel::erase(const std::string &key)
{
    std::lock_guard<std::mutex> lock(m_valueLock);
    m_values.erase(key);
}

void ZAVAppModel::addToUrlQuery(QByteArray &query, const std::string &key)
{
    ::addToUrlQuery(query, QString::fromStdString(key), valueAt(key));
}

unsigned int ZAVAppModel::IncSequenceNumber()
{
    std::lock_guard<std::mutex> lock(m_sequenceLock);
    ++m_sequence;
    if (m_sequence < kFirstSequence || m_sequence > kLastSequence)
        m_sequence = kFirstSequence;
    return m_sequence;
}

ZAVAppModel &AppModel()
{
    return ZAVAppModel::instance();
}

QString AppModelValue(const std::string &key)
{
    return ZAVAppModel::instance().valueAt(key);
}

void addToUrlQuery(QByteArray &query, const QString &key, const QString &value)
{
    // toPercentEncoding leaves exactly the unreserved set (letters, digits, "-._~") as it is and
    // writes upper-case escapes.
    if (!query.isEmpty())
        query.append('&');
    query.append(key.toUtf8().toPercentEncoding());
    query.append('=');
    query.append(value.toUtf8().toPercentEncoding());
}
