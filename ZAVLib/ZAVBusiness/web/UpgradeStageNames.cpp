/*
 * Translates upgrade stage ids into fixed names through one table, built on the first call and
 * shared by later ones.
 */
#include "UpgradeStageNames.h"

namespace {
const char *const kDownloadName = "download";
const char *const kVerifyName = "verify";
const char *const kTransferName = "transfer";
const char *const kUpgradeName = "upgrade";
const char *const kUnknownName = "unknown";
} // namespace

const QMap<int, QString> &UpgradeStageNames::Entries()
{
    static const QMap<int, QString> names{
        {kDownload, QString::fromLatin1(kDownloadName)}, {kVerify, QString::fromLatin1(kVerifyName)},
        {kTransfer, QString::fromLatin1(kTransferName)}, {kUpgrade, QString::fromLatin1(kUpgradeName)},
        {kUnknown, QString::fromLatin1(kUnknownName)},
    };
    return names;
}

QString UpgradeStageNames::NameOf(int id)
{
    // An id between the listed ones, such as 7, gets the same text as kUnknown.
    return Entries().value(id, QString::fromLatin1(kUnknownName));
}
