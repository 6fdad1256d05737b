// The upgrade list of the second-generation upgrader: which files of a delivered pack (or of the
// one-key set's packs) the device receives, configuration first, and the tar file that carries
// them when the device takes one.
#include "ZAVFirmUpgrader2.h"

#include "Compress_Pro.h"
#include "IZAVUpgradeOwner.h"
#include "Tar.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmServiceAgent3.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVLogger.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

// Turns delivered packs into the ordered list upgrade_files_, and that list into one tar file. The
// two list builders append a pack's configuration and then its modules, add up total_bytes_ and
// note in temp_files_ what EndUpgrade may delete. They do not empty upgrade_files_, so a run must
// clear it before the list is built. GenerateTarPack then consumes the list and leaves the
// finished archive open for reading in m_TargetFile.
void ZAVFirmUpgrader2::GenerateUpgradeFirmList(const QString &version)
{
    const std::shared_ptr<ZAVFirmServiceAgent2> agent = upgrade_mgr_->PackAgent();
    if (!agent)
        return;
    total_bytes_ = 0;
    temp_files_.clear();
    const int index = agent->FindPackIndex(version);
    // On this early return the list stays as the run left it, empty, which UpgradeFirmPack takes
    // as nothing to upgrade.
    if (index < 0 || index >= static_cast<int>(agent->cfg_info_list_.size())) {
        ZAV_LOG(Error) << "pack " << version << " is not in the list";
        return;
    }
    tagFIRM_PACK_CFG_INFO2 &pack = agent->cfg_info_list_[static_cast<size_t>(index)];
    const QString product = ProductName();

    QString cfgName = product;
    for (const QString &pair : SplitNameList(Setting("upgrade2_cfg_renames"))) {
        const int eq = pair.indexOf('=');
        // An entry reads product=name, so "ab1=xy1" makes product ab1 send xy1.cfg.sig. Entries
        // without a name before the equals sign are passed over, and the last match wins.
        if (eq > 0 && pair.left(eq).trimmed() == product)
            cfgName = pair.mid(eq + 1).trimmed();
    }
    upgrade_files_.push_back({cfgName + QStringLiteral(".cfg.sig"), pack.cfg_data, false});
    total_bytes_ += static_cast<uint64_t>(pack.cfg_data.size());

    // The rules are tried in order and a later match replaces an earlier one: a product that
    // starts with "rc" and ends with "gl" gets the filter "gl".
    QString filter = QStringLiteral("ac");
    if (product.endsWith("rc") || product.startsWith("rc"))
        filter = QStringLiteral("rc");
    if (product.endsWith("gl"))
        filter = QStringLiteral("gl");
    if (product.endsWith("bs"))
        filter = QStringLiteral("bs");
    if (ProductIn("upgrade2_rx_products", product))
        filter = QStringLiteral("rx");
    if (ProductIn("upgrade2_rckw_products", product))
        filter = QStringLiteral("rc+kw");

    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    const bool wholeSet = refresher && refresher->SetKindValue() != 0;
    const bool onDisk = upgrade_mgr_->keep_downloaded_firmware != 0;
    for (const FirmFileData &module : pack.firm_files) {
        ZAV_LOG_PAGE("upgrade", Debug)
            << QString::fromUtf8("模块:%1 , group:%2").arg(module.module_id.idText, module.group);
        // The test asks whether the group is part of the filter text, not the reverse, so "rc+kw"
        // takes both the groups "rc" and "kw". An empty group is contained in any filter and is
        // taken.
        const bool taken = filter.contains(module.group) || wholeSet;
        if (taken)
            AddUpgradeFile(module, onDisk);
        // Files of modules that were not taken are noted as well, so the end of the run removes
        // them too.
        if (module.is_path)
            temp_files_.push_back(QFile::decodeName(module.data));
    }
    // This empties the agent's own record through the reference. Listing the same pack again
    // yields just its configuration until the record is filled anew.
    pack.firm_files.clear();
}

// With onDisk set, the module's data is read as a path even if the module is not marked so. A path
// that does not exist adds 0 to total_bytes_.
void ZAVFirmUpgrader2::AddUpgradeFile(const FirmFileData &module, bool onDisk)
{
    const bool isPath = module.is_path || onDisk;
    upgrade_files_.push_back({module.file_name, module.data, isPath});
    if (isPath)
        total_bytes_ += static_cast<uint64_t>(QFileInfo(QFile::decodeName(module.data)).size());
    else
        total_bytes_ += static_cast<uint64_t>(module.data.size());
}

// Lists the packs of all downloaded members without a group filter, each member's configuration
// directly before its own modules.
void ZAVFirmUpgrader2::GenerateOneKeyFirmList()
{
    total_bytes_ = 0;
    temp_files_.clear();
    const std::shared_ptr<ZAVFirmServiceAgent3> agent = upgrade_mgr_->OneClickAgent();
    if (!agent)
        return;
    // The first word of the product text, in lower case, names the configurations: "Abc 200" gives
    // abc.cfg.sig for the kind "Uav" and abc_rc.cfg.sig for a kind "Rc".
    const QString prefix = upgrade_mgr_->DeviceAttribute()
                               ->product_text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)
                               .value(0)
                               .toLower();
    const bool onDisk = upgrade_mgr_->keep_downloaded_firmware != 0;
    for (auto &member : agent->downloaded_cfg_) {
        const QString &kind = member.first;
        tagFIRM_PACK_CFG_INFO2 &record = member.second;
        const QString cfgName = kind == QLatin1String("Uav") ? prefix + QStringLiteral(".cfg.sig")
                                                             : prefix + '_' + kind.toLower() + QStringLiteral(".cfg.sig");
        upgrade_files_.push_back({cfgName, record.cfg_data, false});
        total_bytes_ += static_cast<uint64_t>(record.cfg_data.size());
        for (const FirmFileData &module : record.firm_files) {
            AddUpgradeFile(module, onDisk);
            if (module.is_path)
                temp_files_.push_back(QFile::decodeName(module.data));
        }
        record.firm_files.clear();
    }
}

bool ZAVFirmUpgrader2::GenerateTarPack()
{
    const QString folder = DataFolder();
    QDir().mkpath(folder);
    const QString tarPath = QDir::toNativeSeparators(folder + QStringLiteral("/upgrade.tar"));
    const QByteArray openable = GetOpenableFilePath(tarPath);
    if (openable.isEmpty())
        return false;
    bool whole = true;
    {
        // The archive object lives only in this block, so it is destroyed before the same path is
        // opened for reading below.
        std::unique_ptr<Tar> tar;
        try {
            tar = std::make_unique<Tar>(openable.constData());
        } catch (...) {
            return false;
        }
        for (const UpgradeFileEntry &entry : upgrade_files_) {
            const QByteArray name = entry.name.toUtf8();
            try {
                if (entry.is_path) {
                    uint64_t size = 0;
                    tar->PutFile(entry.content.constData(), name.constData(), size);
                    ZAV_LOG(Info) << QStringLiteral("cache file: %1 tar SUCCESSED, filesize: %2!")
                                         .arg(QFile::decodeName(entry.content), QString::number(size));
                } else {
                    tar->PutBuffer(name.constData(), entry.content.constData(),
                                   static_cast<uint64_t>(entry.content.size()));
                    ZAV_LOG(Info) << QStringLiteral("file: %1 tar SUCCESSED, filesize: %2!")
                                         .arg(entry.name, QString::number(entry.content.size()));
                }
            } catch (...) {
                // A pack without one of its files must not reach the device as if it were whole.
                ZAV_LOG(Error) << QStringLiteral("cache file: %1 tar failed!")
                                      .arg(entry.is_path ? QFile::decodeName(entry.content) : entry.name);
                whole = false;
                break;
            }
            ZAV_LOG(Debug) << "In tar filename: " << entry.name;
        }
        // An archive that lacks a file is not finished, and the method returns false for it.
        if (whole) {
            try {
                tar->Finish();
            } catch (...) {
                whole = false;
            }
        }
    }
    // The entries can hold whole files in memory, so they are released here whether or not the
    // archive succeeded.
    upgrade_files_.clear();
    if (!whole)
        return false;
    m_TargetFile.close();
    m_TargetFile.setFileName(QFile::decodeName(openable));
    if (!m_TargetFile.open(QIODevice::ReadOnly))
        return false;
    // An empty archive counts as a failure. On success the file stays open until EndUpgrade closes
    // it.
    return m_TargetFile.size() != 0;
}
