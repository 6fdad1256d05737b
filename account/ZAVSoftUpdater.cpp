/*
 * Finds, downloads, checks and starts an update package. Check() fills m_updateInfo from the
 * server's answer, and the later checks compare against it. DownloadPkg() fetches the package and
 * sets m_pkgPath once it has passed; InstallPkg() checks it again, starts it and quits, so the
 * three calls belong in this order. Results go to the caller's writer, while the offer and the
 * download's progress go out through PushData.
 */
#include "ZAVSoftUpdater.h"

#include "RsaPublicKey.h"
#include "ZAVAccountKey.h"
#include "ZAVAppModel.h"
#include "ZAVHostIdentity.h"
#include "ZAVKeyStore.h"
#include "ZAVLogger.h"
#include "ZAVPrivateFolder.h"
#include "ZAVSealedProgram.h"
#include "ZAVSteps.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

namespace {

// One fixed name for the download, so DownloadPkg can find and remove the package of an earlier
// run; the started program is given the same name.
const QString kPkgName = QStringLiteral("update.exe");
const QString kVersion = QStringLiteral("2.0.4");

QJsonObject Failure(QJsonObject error)
{
    error.insert(QStringLiteral("ERROR"), QStringLiteral("failure"));
    return error;
}

// A package that fails its checks is told by type code 4 and one of the kSubCode_ values. Other
// failures carry an ERROR_MESSAGE or the facts the downloader gave.
QJsonObject CheckFailure(int subCode)
{
    return Failure({{"ERROR_TYPE_CODE", 4}, {"ERROR_SUB_CODE", subCode}});
}

void SaveUpdateInfo(const QVariant &value)
{
    AppModel().saveSetting(QStringLiteral("Update"), QStringLiteral("update_info"), value);
}

// The MD5 (lower-case hex) and SHA-256 of a file read in chunks, or false when it cannot be read.
bool HashFile(const QString &path, QString &md5, QByteArray &sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash m(QCryptographicHash::Md5), s(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        // Pieces of 1 << 20 bytes (1 MiB) feed both digests in one pass, so a large package is
        // neither held in memory whole nor read twice.
        const QByteArray chunk = file.read(1 << 20);
        // A failed read also returns an empty array; without this test atEnd() could stay false
        // and the loop would not end.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            return false;
        m.addData(chunk);
        s.addData(chunk);
    }
    md5 = QString::fromLatin1(m.result().toHex());
    sha256 = s.result();
    return true;
}

} // namespace

void tagUPDATE_INFO::Reset()
{
    *this = tagUPDATE_INFO();
    // Set after the assignment, which would overwrite it.
    download_dir = ZAVSoftUpdater::DownloadFolder();
}

void tagUPDATE_INFO::Parse(const QJsonObject &data)
{
    Reset();
    // A missing key or a value that is not a text reads as empty, which Check() takes as no offer
    // when it is the address or the MD5.
    auto text = [&data](const char *key) { return data.value(QLatin1String(key)).toString(); };
    is_velmar_upgrade = text("upgrade") == QLatin1String("velmar");
    upgrade_type = text("upgrade_type");
    copywriting = data.value(QStringLiteral("copywriting")).toObject();
    new_version = text("new_version");
    pkg_url = text("pkg_url");
    pkg_md5 = text("pkg_md5");
    pkg_sig = text("pkg_sig");
    // A text of decimal digits; a JSON number is not one and reads as 0.
    pkg_size = text("pkg_size").toInt();
}

// The constructor's m_quit asks the event loop to end with the given code, so a call to it returns
// and the caller runs on to its own end.
ZAVSoftUpdater::ZAVSoftUpdater(QObject *parent)
    : QObject(parent), m_quit([](int code) { QCoreApplication::exit(code); })
{
    m_updateInfo.Reset();
}

ZAVSoftUpdater::~ZAVSoftUpdater() = default;

QString ZAVSoftUpdater::DownloadFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/update";
}

void ZAVSoftUpdater::Check(const QString &modelType, const QString &firmwareVersion)
{
    const QString platform = GetOsPlatform();
    ZAV_LOG(Info) << " platform:" << platform.toStdString() << " software_version:" << kVersion.toStdString()
                  << " model_type:" << modelType.toStdString() << " firmware_version:" << firmwareVersion.toStdString();
    m_upgradeApi.ApiV3UpgradeVelmar(
        QStringLiteral("kv2_for_Voltra"), platform, kVersion, modelType, firmwareVersion,
        [this](bool ok, const QJsonObject &answer) {
            // Without a good answer both m_updateInfo and the stored update_info keep what an
            // earlier check left.
            if (!ok) {
                ZAV_LOG(Info) << "get check false";
                return;
            }
            ZAV_LOG(Info) << "get check ok";
            // The status inside the answer is judged apart from ok. A missing one reads as 0 and
            // so counts as no offer: the stored info is emptied, while m_updateInfo keeps its
            // values.
            if (answer.value(QStringLiteral("status")).toInt() != 200) {
                SaveUpdateInfo(QString());
                return;
            }
            m_updateInfo.Parse(answer.value(QStringLiteral("data")).toObject());
            // An offer needs the "velmar" mark, an address and an MD5. Size and signature are
            // judged once there is a file to compare them with.
            if (!m_updateInfo.is_velmar_upgrade || m_updateInfo.pkg_url.isEmpty() || m_updateInfo.pkg_md5.isEmpty()) {
                SaveUpdateInfo(QString());
                return;
            }
            ZAV_LOG(Info) << "need upgrade kv2 from server";
            // The whole answer is kept, not just the parsed fields. The enciphered text is hex, so
            // toLatin1() loses nothing.
            SaveUpdateInfo(ZAVAccountKey::EncryptToHex(
                               QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)))
                               .toLatin1());
            ZAV_LOG(Info) << "need upgrade kv2";
            emit PushData({{"EVENT", "OnMandatoryUpgrade"},
                           {"VALUE", QJsonObject{{"version", m_updateInfo.new_version},
                                                 {"upgrade_type", m_updateInfo.upgrade_type},
                                                 {"copywriting", m_updateInfo.copywriting}}}});
        });
}

// Returns 0 for a good package, else the sub code of the first check that failed. size and md5 are
// what the downloader reported; the file on disk is measured and hashed as well, and both have to
// agree with the update answer. With pkg_size 1000, a reported 1000 and 900 bytes on disk the
// result is kSubCode_BadSize, and nothing is hashed.
int ZAVSoftUpdater::VerifyPackage(const QString &path, qint64 size, const QString &md5) const
{
    if (size != m_updateInfo.pkg_size || QFileInfo(path).size() != size) {
        ZAV_LOG(Error) << "pkg size is not same!";
        return kSubCode_BadSize;
    }
    QString fileMd5;
    QByteArray digest;
    // A file that cannot be read counts as a wrong MD5. The md5 compared here is the downloader's;
    // the one computed from the disk is compared in VerifyDigests.
    if (!HashFile(path, fileMd5, digest) || md5 != m_updateInfo.pkg_md5) {
        ZAV_LOG(Error) << "pkg md5 is not right!";
        return kSubCode_BadMd5;
    }
    return VerifyDigests(fileMd5, digest);
}

// The part of the check shared by the downloaded file and the copy that InstallPkg runs. fileMd5
// is hex text, whereas digest is the raw 32 bytes of the SHA-256.
int ZAVSoftUpdater::VerifyDigests(const QString &fileMd5, const QByteArray &digest) const
{
    // An exact comparison of texts: toHex() writes lower case, so pkg_md5 has to be lower case
    // too.
    if (fileMd5 != m_updateInfo.pkg_md5) {
        ZAV_LOG(Error) << "pkg md5 is not right!";
        return kSubCode_BadMd5;
    }
    // The MD5 comes with the answer that names the package; only the signature under our own
    // key says who made it.
    RsaPublicKey key;
    const QByteArray der = QByteArray::fromBase64(ZAVKeyStore::Key(QStringLiteral("update_sign_public_key")));
    const QByteArray signature = QByteArray::fromBase64(m_updateInfo.pkg_sig.toLatin1());
    // RsaVerify must return exactly 1; any other result is a refusal. A public key that cannot be
    // parsed ends in the same sub code, and the || keeps RsaVerify from running with it.
    if (!RsaPublicKeyFromDer(der, &key) ||
        RsaVerify(key, reinterpret_cast<const uint8_t *>(signature.constData()), signature.size(),
                  reinterpret_cast<const uint8_t *>(digest.constData()), digest.size()) != 1) {
        ZAV_LOG(Error) << "pkg signature is not right!";
        return kSubCode_BadSignature;
    }
    return 0;
}

void ZAVSoftUpdater::DownloadPkg(Writer writer)
{
    // Two downloads would write one cache file at once.
    if (m_download && m_download->IsRunning()) {
        writer(Failure({{"ERROR_MESSAGE", "a download is already running"}}));
        return;
    }
    // The path is forgotten before the old file is removed, so after a failed download InstallPkg
    // finds it empty and refuses.
    m_pkgPath.clear();
    const QString folder = DownloadFolder();
    if (!ZAVPrivateFolder::Make(folder)) {
        writer(Failure({{"ERROR_MESSAGE", "no download folder"}}));
        return;
    }
    QFile::remove(folder + "/" + kPkgName);
    // What the steps found: the downloaded file and its facts, or the answer a failure gives.
    auto info = std::make_shared<QJsonObject>();
    // Held by shared pointers because the steps and the done callback may use them after
    // DownloadPkg has returned.
    auto answer = std::make_shared<QJsonObject>();
    // An ended job may still be inside its done callback (a download asked again from its
    // answer); it touches nothing of itself after the callback, so it may be replaced then.
    m_download = std::make_unique<ZAVJob>(this, [this, writer, info, answer](const ZAVJob::Result &end) {
        // With the owner gone, this must not be touched any more; the writer gets no answer
        // either.
        if (end.end == ZAVJob::End::OwnerGone)
            return;
        if (!end.Succeeded()) {
            writer(*answer);
            return;
        }
        // "url" in the facts is the local path of the file, the same value that step 2 gave to
        // VerifyPackage. It is set here, after both steps have passed, and not when the transfer
        // ends.
        m_pkgPath = info->value(QStringLiteral("url")).toString();
        emit PushData({{"EVENT", "OnMUDownloadFinished"}});
        writer({{"ERROR", "success"}});
    });
    using Next = ZAVSteps::Next;
    std::vector<ZAVSteps::Step> steps;
    steps.push_back({1, [this, folder, info, answer](Next next) {
                         const ZAVLifeWatch running = m_download->Watch();
                         m_upgradeApi.DownloadPkgFile(
                             m_updateInfo.pkg_url, kPkgName, folder,
                             running.Guard([this, info, answer, next](bool finished, int progress, const QJsonObject &facts) {
                                 // Three cases: (false, 40) pushes a progress of 40 and leaves the
                                 // step open, (false, -1) is a failed transfer, and finished =
                                 // true is a complete one. next() is called in the last two, since
                                 // it ends the step.
                                 if (!finished && progress != -1) {
                                     emit PushData({{"EVENT", "OnMUDownloading"}, {"VALUE", QJsonObject{{"progress", progress}}}});
                                     return;
                                 }
                                 if (!finished) {
                                     emit PushData({{"EVENT", "OnMUDownloadError"}});
                                     *answer = Failure(facts);
                                     next(ZAVSteps::Answer::Fail());
                                     return;
                                 }
                                 *info = facts;
                                 next(ZAVSteps::Answer::Ok());
                             }));
                     }});
    steps.push_back({2, [this, info, answer](Next next) {
                         const int failed =
                             VerifyPackage(info->value(QStringLiteral("url")).toString(),
                                           qint64(info->value(QStringLiteral("size")).toDouble()),
                                           info->value(QStringLiteral("md5")).toString());
                         if (failed) {
                             *answer = CheckFailure(failed);
                             // The answer is filled in before this call, because the done callback
                             // hands it to the writer when the job ends.
                             next(ZAVSteps::Answer::Fail(failed));
                             return;
                         }
                         next(ZAVSteps::Answer::Ok());
                     }});
    // Run last: the first step calls m_download->Watch(), so the new job has to be in place by
    // then.
    ZAVSteps::RunJob(*m_download, std::move(steps), this);
}

void ZAVSoftUpdater::InstallPkg(Writer writer)
{
    // Checked again right before the start, since the file may have changed since its download,
    // and on the very bytes that then run: a sealed copy taken once, which the file's later fate
    // (replaced, rewritten) cannot reach.
    const QString path = m_pkgPath;
    ZAVSealedProgram program;
    QString why;
    int failed = 0;
    // Tested from left to right, so nothing is loaded when no download has passed or when the
    // expected size is 0. All of these cases share kSubCode_BadSize; the log tells them apart when
    // Load gives a reason.
    if (path.isEmpty() || m_updateInfo.pkg_size <= 0 || !program.Load(path, m_updateInfo.pkg_size, &why) ||
        program.Size() != m_updateInfo.pkg_size) {
        if (!why.isEmpty())
            ZAV_LOG(Error) << "pkg not taken: " << why.toStdString();
        ZAV_LOG(Error) << "pkg size is not same!";
        failed = kSubCode_BadSize;
    } else {
        QCryptographicHash md5(QCryptographicHash::Md5), sha256(QCryptographicHash::Sha256);
        const bool read = program.ForEachChunk([&](const char *data, int64_t size) {
            md5.addData(data, int(size));
            sha256.addData(data, int(size));
        });
        // After a failed read the digests cover just a part of the package, so they are not
        // compared and kSubCode_BadMd5 is given instead.
        failed = read ? VerifyDigests(QString::fromLatin1(md5.result().toHex()), sha256.result()) : kSubCode_BadMd5;
    }
    if (failed) {
        // Another install is refused until a new download has passed. A package that merely fails
        // to start keeps its path, so the install can be asked again.
        m_pkgPath.clear();
        writer(CheckFailure(failed));
        return;
    }
    qint64 pid = 0;
    if (!program.Start(QFileInfo(path).absolutePath(), kPkgName, &pid, &why)) {
        ZAV_LOG(Error) << "the update package did not start: " << why.toStdString();
        writer(Failure({{"ERROR_MESSAGE", "the update package did not start"}}));
        return;
    }
    ZAV_LOG(Info) << "update package started, pid:" << pid;
    // Reached once the package has started. The writer gets no answer on this path; the process
    // ends with code 0 when control is back in the event loop.
    m_quit(0);
}
