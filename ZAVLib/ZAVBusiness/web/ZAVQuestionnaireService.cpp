/*
 * Asks the server for a questionnaire link and opens it in the browser unless it is the link shown
 * last. The activation time, product type and link live in members and in an ini file, which the
 * constructor reads and the setters write, so a shown link is remembered across restarts.
 * AskAndShow does nothing until an activation time is known; its answer passes through ShowAnswer,
 * which filters, stores and then opens the link.
 */
#include "ZAVQuestionnaireService.h"

#include "ZAVHostIdentity.h"
#include "ZAVLibTexts.h"
#include "ZAVLogger.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace {

// The slash makes QSettings put the key into a group, as in "quiz_info/quiz_url".
QString Key(const char *key) { return QStringLiteral("%1/%2").arg(QLatin1String(ZAVLibTexts::kQuizInfoGroup), QLatin1String(key)); }

void OpenInBrowser(const QString &link)
{
    // Characters outside Latin-1 turn into "?" here. IsOpenableUrl converts the same way, so what
    // is checked is what is opened.
    const QUrl url(QString::fromLatin1(link.toLatin1()));
    if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)}))
        ZAV_LOG(Error) << "the browser could not be started";
}

} // namespace

ZAVQuestionnaireService::ZAVQuestionnaireService()
    : m_api(std::make_unique<ZAVCalibrationServerApi>()), m_storePath(StorePath()), m_opener(OpenInBrowser)
{
    // Without a file the members keep their initial values.
    if (!QFileInfo::exists(m_storePath))
        return;
    QSettings store(m_storePath, QSettings::IniFormat);
    m_productType = store.value(Key(ZAVLibTexts::kQuizProductTypeKey), 0).toInt();
    // A missing key reads as 0, which HasQuizInfo takes as no information.
    m_activationTime = store.value(Key(ZAVLibTexts::kQuizActivationTimeKey), 0).toInt();
    m_quizUrl = store.value(Key(ZAVLibTexts::kQuizUrlKey)).toString();
}

// An answer may still arrive later; the callback in AskAndShow looks at this flag before it
// touches the object.
ZAVQuestionnaireService::~ZAVQuestionnaireService() { *m_alive = false; }

QString ZAVQuestionnaireService::StorePath()
{
    return QStringLiteral("%1/%2").arg(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation),
                                       QLatin1String(ZAVLibTexts::kQuizUrlFile));
}

bool ZAVQuestionnaireService::IsOpenableUrl(const QString &link)
{
    // Read the way it is opened.
    const QUrl url(QString::fromLatin1(link.toLatin1()));
    const QString scheme = url.scheme().toLower();
    // An address without a scheme, such as "host/page", is relative and refused, as are file
    // links.
    return url.isValid() && !url.isRelative() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !url.host().isEmpty();
}

bool ZAVQuestionnaireService::HasQuizInfo() const { return m_activationTime > 0; }

bool ZAVQuestionnaireService::IsSameQuizUrl(const QString &link) const
{
    // An empty stored link means none was shown and matches nothing.
    return !m_quizUrl.isEmpty() && m_quizUrl == link;
}

void ZAVQuestionnaireService::ClearQuizUrl()
{
    // The activation time and product type stay, so the server can be asked again.
    m_quizUrl.clear();
    QSettings store(m_storePath, QSettings::IniFormat);
    store.remove(Key(ZAVLibTexts::kQuizUrlKey));
}

void ZAVQuestionnaireService::SetQuizInfo(int32_t activationTime, int32_t productType)
{
    m_activationTime = activationTime;
    m_productType = productType;
    QSettings store(m_storePath, QSettings::IniFormat);
    store.setValue(Key(ZAVLibTexts::kQuizProductTypeKey), productType);
    store.setValue(Key(ZAVLibTexts::kQuizActivationTimeKey), activationTime);
}

void ZAVQuestionnaireService::SetQuizUrl(const QString &link)
{
    m_quizUrl = link;
    QSettings store(m_storePath, QSettings::IniFormat);
    store.setValue(Key(ZAVLibTexts::kQuizUrlKey), link);
}

void ZAVQuestionnaireService::RequestQuizUrl(int32_t activationTime, int32_t productType, QuizUrlCallback callback)
{
    // The server gets 32 hexadecimal digits of a hash rather than the hardware address itself.
    const QString deviceId = QString::fromLatin1(
        QCryptographicHash::hash(MachineIdFromMac().toLocal8Bit(), QCryptographicHash::Md5).toHex());
    m_api->GetQuizUrl(deviceId, activationTime, productType, kAppType,
                      [callback](bool ok, const QString &text) { callback(ok, text); });
}

void ZAVQuestionnaireService::AskAndShow()
{
    if (!HasQuizInfo())
        return;
    // Copied so that the answer is stored with the values it was asked for, even if SetQuizInfo
    // runs in between.
    const int32_t activation = m_activationTime;
    const int32_t productType = m_productType;
    std::weak_ptr<bool> alive = m_alive;
    RequestQuizUrl(activation, productType, [this, alive, activation, productType](bool ok, const QString &link) {
        // The weak pointer does not keep the flag alive, so both an expired pointer and a false
        // flag drop the answer.
        if (alive.lock() && *alive.lock())
            ShowAnswer(ok, link, activation, productType);
    });
}

void ZAVQuestionnaireService::ShowAnswer(bool ok, const QString &link, int32_t activationTime, int32_t productType)
{
    if (!ok) {
        ZAV_LOG(Info) << "Has no quiz info!";
        return;
    }
    ZAV_LOG(Info) << QStringLiteral("Has Quiz INfo!!!data:%1").arg(link);
    // Checked before anything is stored, so a refused link leaves the remembered one in place.
    if (!IsOpenableUrl(link)) {
        ZAV_LOG(Error) << "quiz url refused, not an http(s) address with a host";
        return;
    }
    if (IsSameQuizUrl(link)) {
        ZAV_LOG(Info) << "quiz url has shown!";
        return;
    }
    // Everything is stored before the browser is started, so from here on the link counts as
    // shown.
    ClearQuizUrl();
    SetQuizInfo(activationTime, productType);
    SetQuizUrl(link);
    m_opener(link);
}
