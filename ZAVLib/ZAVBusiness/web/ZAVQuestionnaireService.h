#pragma once
#include "ZAVExport.h"
#include "ZAVCalibrationServerApi.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The link to the questionnaire that the cloud offers for a device, and the two facts the cloud
// needs to choose it (the device's activation time and product type). All three are kept in
// "quiz_url.ini" (group "quiz_info") of the application data folder, so a link already shown
// is not opened again after a restart. Everything runs on the main thread.
//
// A link is opened only when it is an absolute http or https address with a host; anything
// else could start a local program through its scheme handler, so it is logged and neither
// opened nor stored.
class ZAV_EXPORT ZAVQuestionnaireService
{
public:
    static constexpr int32_t kDefaultProductType = 0x0FFFFFFF;
    static constexpr int kAppType = 5;
    // Opens a link in the desktop's browser; the default runs "xdg-open" with the link as its one
    // argument (no shell).
    using Opener = std::function<void(const QString &link)>;

    ZAVQuestionnaireService();
    ~ZAVQuestionnaireService();
    ZAVQuestionnaireService(const ZAVQuestionnaireService &) = delete;
    ZAVQuestionnaireService &operator=(const ZAVQuestionnaireService &) = delete;

    bool HasQuizInfo() const;
    bool IsSameQuizUrl(const QString &link) const;
    void ClearQuizUrl();
    void SetQuizInfo(int32_t activationTime, int32_t productType);
    void SetQuizUrl(const QString &link);
    // The callback runs at most once, (true, link) or (false, message), on the main thread.
    void RequestQuizUrl(int32_t activationTime, int32_t productType, QuizUrlCallback callback);

    // What the upgrade manager does at an upgrade request: asks for the link with the stored
    // facts when there are any, and opens a new, safe link once.
    void AskAndShow();
    // The handling of the cloud's answer to a request made with these facts.
    void ShowAnswer(bool ok, const QString &link, int32_t activationTime, int32_t productType);

    int32_t ActivationTime() const { return m_activationTime; }
    int32_t ProductType() const { return m_productType; }
    QString QuizUrl() const { return m_quizUrl; }
    static QString StorePath();
    static bool IsOpenableUrl(const QString &link);
    void SetOpener(Opener opener) { m_opener = std::move(opener); }

private:
    int32_t m_activationTime = 0;
    int32_t m_productType = kDefaultProductType;
    QString m_quizUrl;
    std::unique_ptr<ZAVCalibrationServerApi> m_api;
    QString m_storePath;
    Opener m_opener;
    // Answers after the service is gone do nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
