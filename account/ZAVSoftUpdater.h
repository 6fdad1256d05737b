#pragma once
#include "SingletonEx.h"
#include "ZAVJob.h"
#include "ZAVUpgradeServerApi.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

struct tagUPDATE_INFO
{
    bool is_velmar_upgrade = false;
    QString upgrade_type;
    QJsonObject copywriting;
    QString new_version;
    QString pkg_url;
    QString pkg_md5;
    QString pkg_sig; // Base64 detached signature of the package
    QString download_dir;
    int pkg_size = 0;

    void Reset();
    void Parse(const QJsonObject &data);
};

// The service's own update: asks the update server for a mandatory package, downloads it with
// progress, and starts it only when its size, MD5 and detached signature (RSA PKCS#1 v1.5 over
// SHA-256, under the public key in the setting "update_sign_public_key") all hold, checked again
// just before the start on a sealed copy of the package, which is then what runs: a file
// replaced or rewritten after that check is never started. The package sits in an owner-only
// folder and starts as a program with no arguments, never through a shell; the service ends only
// once it has started. A download is a job of two steps (the download, the package's check) that
// answers once; a second download asked while one runs is refused.
class ZAVSoftUpdater : public QObject, public SingletonEx<ZAVSoftUpdater>
{
    Q_OBJECT
public:
    using Writer = std::function<void(const QJsonObject &)>;
    static constexpr int kSubCode_BadSize = 7;
    static constexpr int kSubCode_BadMd5 = 8;
    static constexpr int kSubCode_BadSignature = 9;

    explicit ZAVSoftUpdater(QObject *parent = nullptr);
    ~ZAVSoftUpdater() override;

    void Check(const QString &modelType, const QString &firmwareVersion);
    void DownloadPkg(Writer writer);
    void InstallPkg(Writer writer);

    const tagUPDATE_INFO &UpdateInfo() const { return m_updateInfo; }
    QString PkgPath() const { return m_pkgPath; }
    // What ends the service once the package started (the event loop's exit by default).
    void SetQuitHandler(std::function<void(int)> quit) { m_quit = std::move(quit); }
    // The package's folder: owner-only, under the local data folder.
    static QString DownloadFolder();
    // 0 when the file verifies against the check answer, else the failing sub-code.
    int VerifyPackage(const QString &path, qint64 size, const QString &md5) const;
    // The digest and signature checks of bytes whose MD5 (lower-case hex) and SHA-256 are given.
    int VerifyDigests(const QString &fileMd5, const QByteArray &sha256) const;

signals:
    void PushData(QJsonObject data);

private:
    ZAVUpgradeServerApi m_upgradeApi;
    tagUPDATE_INFO m_updateInfo;
    QString m_pkgPath;
    // The download under way (or the last one).
    std::unique_ptr<ZAVJob> m_download;
    std::function<void(int)> m_quit;
};
