// The upgrade list of the first-generation upgrader: which module images of a delivered pack are
// written, in which order.
#include "ZAVFirmUpgrader1.h"

#include "DeviceTypeName.h"
#include "IZAVUpgradeOwner.h"
#include "ZAVChecksum.h"
#include "ZAVDeviceInfoEnumerator.h"
#include "ZAVFirmServiceAgent1.h"
#include "ZAVFirmServiceAgent2.h"
#include "ZAVFirmwarePackListRefresher.h"
#include "ZAVLogger.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCryptographicHash>
#include <QFile>

#include <map>

namespace {

// Chooses the builder in SelectListBuilder and is one of three conditions for the radio gate in
// that builder.
constexpr const char *kOB114ListName = "versionlistOB114";
// The order is a priority: the first of these modules found in the device table receives the
// image. The first entry, (31, 5), is also the key under which the pack's version requirement is
// looked up, whichever sibling was chosen.
const MODULE_ID kRetargets[] = {MODULE_ID(31, 5), MODULE_ID(31, 6), MODULE_ID(31, 4), MODULE_ID(31, 7)};
// An address used in packs for one image that serves several gimbals. The list-name builder turns
// it into copies addressed to the entries of kGimbals, so it is not itself a target there.
const MODULE_ID kGimbalMain(0, 0);
const MODULE_ID kRadioMain(0, 1);
const MODULE_ID kGimbals[] = {MODULE_ID(4, 1), MODULE_ID(4, 2), MODULE_ID(4, 3)};
const MODULE_ID kRadio(6, 1);

using ModuleTable = std::map<MODULE_ID, tagMODULE_INFO>;

QString ModuleText(const MODULE_ID &m)
{
    return QStringLiteral("%1(%2)").arg(DeviceTypeDisplayName(m.type)).arg(m.index);
}

QString KindText(int kind)
{
    return QStringLiteral("%1").arg(kind, 3);
}

// The image's module is not in the device table: noted as not connected unless the enumerator
// still sees it, and the image is left out.
void SkipNotConnected(const FirmModuleData &image, const ZAVDeviceInfoEnumerator *enumerator,
                      std::map<MODULE_ID, QString> &errors)
{
    // A null enumerator counts as not connected. The map keeps one text per module, so several
    // images of the same module leave one entry. An entry here makes FinishPackRun report failure
    // even when the other images were written.
    if (!enumerator || !enumerator->IsModuleConnected(image.module))
        errors[image.module] =
            QStringLiteral("device %1(%2) is not connected!").arg(DeviceTypeDisplayName(image.module.type)).arg(image.module.index);
    ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << "Skip file:" << ModuleText(image.module).toStdString() << " "
                                          << KindText(image.kind).toStdString() << ", device is not connected!";
}

void LogNoRequirement(const FirmModuleData &image)
{
    ZAV_LOG_AS("ZAVFirmUpgrader1", Error)
        << "Can't find correspond cfg info!"
        << QStringLiteral("%1(%2)").arg(image.module.type).arg(image.module.index).toStdString() << " "
        << KindText(image.kind).toStdString();
}

// Whether an image already runs at the version the pack asks for and may be left out: not when
// the pack forces it, nor on the module whose loader is being written.
bool SkipsSameVersion(const FirmModuleData &image, const FirmModuleVersionItem &requirement, uint32_t current,
                      const MODULE_ID &loaderMark)
{
    // The loader mark matters when only the loader changes: a loader image at a new version marks
    // its module, and the app image that follows for that module is written although its version
    // already matches.
    if (requirement.version.packed != current || requirement.flag || image.module == loaderMark)
        return false;
    ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << "Skip file:" << ModuleText(image.module).toStdString() << " "
                                          << KindText(image.kind).toStdString() << ", version is same!";
    return true;
}

MODULE_ID WithIndex(const MODULE_ID &m, uint32_t index)
{
    MODULE_ID copy = m;
    copy.SetId(m.type, index);
    return copy;
}

// Returns the first match or null. The pointer leads into the vector, so it must not be used after
// an element is appended.
const FirmModuleData *FindFirmImage(const std::vector<FirmModuleData> &images, const MODULE_ID &m, int kind)
{
    for (const FirmModuleData &image : images) {
        if (image.module == m && image.kind == kind)
            return &image;
    }
    return nullptr;
}

// Groups of two or more modules of the enumerator's list, by ascending group number; members in
// list order.
std::vector<std::vector<MODULE_ID>> Groups(const ZAVDeviceInfoEnumerator *enumerator)
{
    std::vector<std::vector<MODULE_ID>> groups;
    if (!enumerator)
        return groups;
    // The ordered map gives the ascending group numbers. Modules with orders 2, 1, 2, 1, 3 become
    // the groups 1 and 2 with two members each; the lone module of order 3 is dropped below.
    std::map<int32_t, std::vector<MODULE_ID>> byNumber;
    for (const tagMODULE_INFO &m : enumerator->Modules())
        byNumber[m.order].push_back(m.module);
    for (auto &entry : byNumber) {
        if (entry.second.size() >= 2)
            groups.push_back(entry.second);
    }
    return groups;
}

// One image given for any member of a group reaches every member the pack does not name itself.
void ExpandGroups(std::vector<FirmModuleData> &images, const ZAVDeviceInfoEnumerator *enumerator)
{
    // Kind 1, the loader, is expanded first, so that a member's loader copies are appended ahead
    // of its app copies. The builders rely on meeting the loader image first when they set their
    // loader mark.
    static const int kKinds[] = {1, 0, 2};
    for (const std::vector<MODULE_ID> &group : Groups(enumerator)) {
        for (const MODULE_ID &member : group) {
            for (int kind : kKinds) {
                const FirmModuleData *found = FindFirmImage(images, member, kind);
                if (!found)
                    continue;
                // Copied by value because the push_back below can reallocate the vector and leave
                // the found pointer dangling.
                const FirmModuleData image = *found;
                for (const MODULE_ID &other : group) {
                    FirmModuleData copy = image;
                    // The copy keeps the type of the source image and takes just the index of the
                    // other member. With the group (4,1), (4,2), (4,3) and one image for (4,1),
                    // copies for (4,2) and (4,3) are appended.
                    copy.module = WithIndex(image.module, other.index);
                    // This keeps the pack's own images and also stops duplicates: the source
                    // member finds itself, and later members of the group find the copies made for
                    // earlier ones.
                    if (!FindFirmImage(images, copy.module, kind))
                        images.push_back(copy);
                }
            }
        }
    }
}

// Turns a pack image into a list entry. An encrypted image keeps the digest delivered with it and
// is marked as having a header; for a plain one the digest is computed here from its bytes.
tagUPGRADE_FIRM_ITEM ItemOf(const FirmModuleData &image, bool byteSumDigest)
{
    tagUPGRADE_FIRM_ITEM item;
    item.data = image.data;
    item.firm_type = image.kind;
    item.module = image.module;
    if (image.encrypted) {
        item.md5 = image.digest;
        item.header_present = true;
        item.mode_byte = 1;
        return item;
    }
    item.header_present = false;
    item.mode_byte = 0;
    if (byteSumDigest && image.module.type == 19) {
        // This product's module checks a 16-bit byte sum where the others check the digest.
        uint16_t sum = 0;
        // The sum wraps at 65536, and the cast to uint8_t keeps bytes above 0x7F from being added
        // as negative numbers where char is signed. For 300 bytes of 0xFF the total 76500 wraps to
        // 10964, which is 0x2AD4.
        for (char c : image.data)
            sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(c));
        // The field keeps the 16-byte length of an MD5 digest. The sum goes into the first two
        // bytes, low byte first, so 0x2AD4 is stored as D4 2A followed by fourteen zero bytes.
        item.md5 = QByteArray(16, '\0');
        item.md5[0] = static_cast<char>(sum & 0xFF);
        item.md5[1] = static_cast<char>(sum >> 8);
    } else {
        item.md5 = QCryptographicHash::hash(image.data, QCryptographicHash::Md5);
    }
    return item;
}

void LogList(const std::vector<tagUPGRADE_FIRM_ITEM> &list)
{
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "Total [" << list.size() << "] file need to upgrade:";
    for (const tagUPGRADE_FIRM_ITEM &item : list) {
        // The label separates zero from the rest, so kinds 1 and 2 are both printed as Loader.
        ZAV_LOG_AS("ZAVFirmUpgrader1", Info)
            << QStringLiteral("%1").arg(ModuleText(item.module), 15).toStdString() << " Size:"
            << QStringLiteral("%1").arg(item.data.size(), 8).toStdString() << " FirmType:"
            << (item.firm_type != 0 ? "Loader" : "App");
    }
    ZAV_LOG_AS("ZAVFirmUpgrader1", Info) << "End file list!";
}

} // namespace

void ZAVFirmUpgrader1::SelectListBuilder(const QString &version)
{
    // The version-list agent takes precedence over the pack agent. The shared pointer declared in
    // the condition keeps the agent alive while the builder works on references into its data.
    if (const std::shared_ptr<ZAVFirmServiceAgent1> first = upgrade_mgr_->VersionListAgent()) {
        const QString listName = upgrade_mgr_->DeviceAttribute()->version_list_name;
        // The type of the third argument picks the overload: the list name leads to the builder
        // with the gimbal and radio gates, the bool to the plain one.
        if (listName == QLatin1String(kOB114ListName))
            GenerateUpgradeFirmList(version, first.get(), listName);
        else
            GenerateUpgradeFirmList(version, first.get(), false);
    } else if (const std::shared_ptr<ZAVFirmServiceAgent2> second = upgrade_mgr_->PackAgent()) {
        GenerateUpgradeFirmList(version, second.get());
    }
}

void ZAVFirmUpgrader1::SelectAccessoryListBuilder(const QString &version)
{
    // The true argument makes the builder read the accessory's module table instead of the current
    // device's.
    if (const std::shared_ptr<ZAVFirmServiceAgent1> agent = upgrade_mgr_->AccessoryAgent())
        GenerateUpgradeFirmList(version, agent.get(), true);
}

// Finds the pack of the version and expands its module groups in place. The result points into the
// agent's own entries, so it is usable only while the agent and that entry exist; it is null
// without an agent or a matching pack.
tagFIRM_PACK_CFG_INFO1 *ZAVFirmUpgrader1::PackToList(const QString &version, ZAVFirmServiceAgent1 *agent)
{
    const int packIndex = agent ? agent->FindModuleFirmIndex(version) : -1;
    if (packIndex < 0) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << "no pack of version " << version.toStdString();
        return nullptr;
    }
    tagFIRM_PACK_CFG_INFO1 &pack = agent->VersionEntries()[static_cast<size_t>(packIndex)];
    ExpandGroups(pack.module_firmwares, upgrade_mgr_->Enumerator());
    return &pack;
}

void ZAVFirmUpgrader1::EndList(tagFIRM_PACK_CFG_INFO1 &pack, const std::vector<tagUPGRADE_FIRM_ITEM> &candidates)
{
    // The list entries and candidates hold their own data, so the pack's images can be dropped
    // here. Building again from this pack needs the images to be filled in once more.
    pack.module_firmwares.clear();
    // Candidates are the images that matched a device, collected before the requirement and
    // version checks. If those checks left nothing, this option writes the candidates after all.
    if (upgrade_firm_list_.empty() && upgrade_mgr_->upgrade_all_when_nothing_to_do)
        upgrade_firm_list_ = candidates;
    LogList(upgrade_firm_list_);
}

void ZAVFirmUpgrader1::GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent1 *agent, bool accessory)
{
    tagFIRM_PACK_CFG_INFO1 *const listed = PackToList(version, agent);
    if (!listed)
        return;
    tagFIRM_PACK_CFG_INFO1 &pack = *listed;
    ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr_->Enumerator();

    // Without a refresher the table below is empty, and images are then skipped as not connected.
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher =
        accessory ? upgrade_mgr_->AccessoryRefresher() : upgrade_mgr_->CurrentRefresher();
    const QString product = ProductName();
    const bool retarget = ProductIn("upgrade_payload_retarget_products", product);
    const bool byteSum = ProductIn("upgrade_byte_sum_digest_product", product);
    // Stands for no loader marked yet. Later it holds one module at a time, the latest one marked.
    MODULE_ID loaderMark(0, 0);
    std::vector<tagUPGRADE_FIRM_ITEM> candidates;

    // Taken by non-const reference because retargeting rewrites the image's module inside the
    // pack.
    for (FirmModuleData &image : pack.module_firmwares) {
        const ModuleTable table = refresher ? refresher->ModuleTable() : ModuleTable();
        if (retarget) {
            // On a retarget product the image goes to the first listed sibling present, whatever
            // module the pack named. If the table holds (31,4) and (31,6), the image goes to
            // (31,6), which comes earlier in the list. With none present, the image keeps its own
            // module.
            for (const MODULE_ID &m : kRetargets) {
                if (table.count(m)) {
                    image.module = m;
                    break;
                }
            }
        }
        const auto record = table.find(image.module);
        if (record == table.end()) {
            SkipNotConnected(image, enumerator, module_errors_);
            continue;
        }
        const tagMODULE_INFO &info = record->second;
        // Where a module has an extra table, a non-loader image must have an entry for its kind
        // equal to the device string. A mismatch drops the image without an error and before it
        // becomes a candidate.
        if (info.hasExtraTable && image.kind != 1 && info.extraTable.value(static_cast<uint32_t>(image.kind)) != info.deviceString)
            continue;
        tagUPGRADE_FIRM_ITEM item = ItemOf(image, byteSum);
        // Recorded before the requirement and version checks, so that EndList can fall back on it.
        candidates.push_back(item);

        const FirmModuleVersionItem *requirement = nullptr;
        bool retargeted = false;
        for (const MODULE_ID &m : kRetargets)
            retargeted = retargeted || (retarget && image.module == m);
        if (retargeted) {
            // The pack states the requirement under the first sibling only. Setting the mark to
            // the image's own module makes SkipsSameVersion answer false, so a retargeted image is
            // written even when its version matches.
            requirement = pack.GetFirmCfgInfo(kRetargets[0], image.kind);
            loaderMark = image.module;
        } else {
            requirement = pack.GetFirmCfgInfo(image.module, image.kind);
        }
        if (!requirement) {
            LogNoRequirement(image);
            continue;
        }
        // Loader images are compared with the loader version, other kinds with the app version.
        const uint32_t current = image.kind == 1 ? info.loaderVersion.packed : info.appVersion.packed;
        // Must come before the skip test, and helps the app image only if the loader image stands
        // earlier in the pack.
        if (image.kind == 1 && info.loaderVersion.packed != requirement->version.packed)
            loaderMark = image.module;
        if (upgrade_mgr_->skip_same_version && SkipsSameVersion(image, *requirement, current, loaderMark))
            continue;
        upgrade_firm_list_.push_back(item);
    }

    EndList(pack, candidates);
}

void ZAVFirmUpgrader1::GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent1 *agent,
                                               const QString &listName)
{
    tagFIRM_PACK_CFG_INFO1 *const listed = PackToList(version, agent);
    if (!listed)
        return;
    tagFIRM_PACK_CFG_INFO1 &pack = *listed;
    ZAVDeviceInfoEnumerator *enumerator = upgrade_mgr_->Enumerator();

    // Modules the list names but the device did not report count with versions 0.
    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    // Read once and not const, because the loop adds records for the two shared addresses. The
    // lambdas capture it by reference and see those additions.
    ModuleTable table = refresher ? refresher->ModuleTable() : ModuleTable();
    const auto loaderOf = [&](const MODULE_ID &m) {
        const auto it = table.find(m);
        return it == table.end() ? 0u : it->second.loaderVersion.packed;
    };
    const auto appOf = [&](const MODULE_ID &m) {
        const auto it = table.find(m);
        return it == table.end() ? 0u : it->second.appVersion.packed;
    };
    tagVERSION gateALoader;
    gateALoader.FromString(QStringLiteral("01.00.00.06"), tagVERSION::kDotted4);
    tagVERSION gateBLoader;
    gateBLoader.FromString(QStringLiteral("02.00.00.00"), tagVERSION::kDotted4);
    bool gateA = false;
    for (const MODULE_ID &m : kGimbals) {
        if (table.count(m)) {
            gateA = loaderOf(m) >= gateALoader.packed;
            break;
        }
    }
    const bool gateB = listName == QLatin1String(kOB114ListName) && table.count(kRadio) &&
                       loaderOf(kRadio) >= gateBLoader.packed;

    MODULE_ID loaderMark(0, 0);
    std::vector<tagUPGRADE_FIRM_ITEM> candidates;
    for (const FirmModuleData &image : pack.module_firmwares) {
        // With a gate closed, the shared image is left out without an error, and the images
        // addressed to the individual modules take the normal path below.
        if (image.module == kGimbalMain && !gateA)
            continue;
        if (image.module == kRadioMain && !gateB)
            continue;
        // The device table need not contain the shared addresses, and without a record the lookup
        // below would skip the image as not connected. emplace leaves an existing record as it is.
        if (image.module == kGimbalMain || image.module == kRadioMain)
            table.emplace(image.module, tagMODULE_INFO());
        const auto record = table.find(image.module);
        if (record == table.end()) {
            SkipNotConnected(image, enumerator, module_errors_);
            continue;
        }
        const tagMODULE_INFO info = record->second;
        if (info.hasExtraTable && image.kind != 1 && info.extraTable.value(static_cast<uint32_t>(image.kind)) != info.deviceString)
            continue;
        const tagUPGRADE_FIRM_ITEM item = ItemOf(image, false);
        candidates.push_back(item);
        const FirmModuleVersionItem *requirement = pack.GetFirmCfgInfo(image.module, image.kind);
        if (!requirement) {
            LogNoRequirement(image);
            continue;
        }
        const uint32_t current = image.kind == 1 ? info.loaderVersion.packed : info.appVersion.packed;
        if (image.kind == 1 && info.loaderVersion.packed != requirement->version.packed)
            loaderMark = image.module;
        // With the gate open the shared image replaces the individual gimbal images, so these are
        // dropped to avoid writing a gimbal twice. The radio images below follow the same pattern.
        if (gateA && (image.module == kGimbals[0] || image.module == kGimbals[1] || image.module == kGimbals[2]))
            continue;
        if (gateA && image.module == kGimbalMain) {
            // The device's own gimbal image serves each gimbal that does not run it yet.
            for (const MODULE_ID &m : kGimbals) {
                // Each gimbal is compared by itself, without regard to skip_same_version or the
                // pack's force flag. If (4,1) runs the required version and (4,2) and (4,3) do
                // not, two copies are queued.
                if (appOf(m) != requirement->version.packed) {
                    tagUPGRADE_FIRM_ITEM copy = item;
                    copy.module = m;
                    upgrade_firm_list_.push_back(copy);
                }
            }
            continue;
        }
        if (gateB && image.module == kRadio)
            continue;
        if (gateB && image.module == kRadioMain) {
            if (appOf(kRadio) != requirement->version.packed) {
                tagUPGRADE_FIRM_ITEM copy = item;
                copy.module = kRadio;
                upgrade_firm_list_.push_back(copy);
            }
            continue;
        }
        if (upgrade_mgr_->skip_same_version && SkipsSameVersion(image, *requirement, current, loaderMark))
            continue;
        upgrade_firm_list_.push_back(item);
    }

    EndList(pack, candidates);
}

// The builder for packs made of signed containers. It has no version comparison and no candidate
// fallback: a file that matches a device and passes its check is queued.
void ZAVFirmUpgrader1::GenerateUpgradeFirmList(const QString &version, ZAVFirmServiceAgent2 *agent)
{
    const int packIndex = agent ? agent->FindPackIndex(version) : -1;
    if (packIndex < 0) {
        ZAV_LOG_AS("ZAVFirmUpgrader1", Error) << "no pack of version " << version.toStdString();
        return;
    }
    tagFIRM_PACK_CFG_INFO2 &pack = agent->cfg_info_list_[static_cast<size_t>(packIndex)];
    // Group expansion over the pack's files (no image kinds here).
    for (const std::vector<MODULE_ID> &group : Groups(upgrade_mgr_->Enumerator())) {
        for (const MODULE_ID &member : group) {
            const auto found = std::find_if(pack.firm_files.begin(), pack.firm_files.end(),
                                            [&](const FirmFileData &f) { return f.module_id == member; });
            if (found == pack.firm_files.end())
                continue;
            // Copied because appending to firm_files invalidates the iterator.
            const FirmFileData file = *found;
            for (const MODULE_ID &other : group) {
                FirmFileData copy = file;
                copy.module_id = WithIndex(file.module_id, other.index);
                const bool present = std::any_of(pack.firm_files.begin(), pack.firm_files.end(),
                                                 [&](const FirmFileData &f) { return f.module_id == copy.module_id; });
                if (!present)
                    pack.firm_files.push_back(copy);
            }
        }
    }

    const std::shared_ptr<ZAVFirmwarePackListRefresher> refresher = upgrade_mgr_->CurrentRefresher();
    const ModuleTable table = refresher ? refresher->ModuleTable() : ModuleTable();
    for (const FirmFileData &file : pack.firm_files) {
        const tagMODULE_INFO *device = nullptr;
        for (const auto &entry : table) {
            // A file may name either address of a device. The entry is addressed to the device's
            // main module in both cases, and the first match in table order wins.
            if (entry.second.module == file.module_id || entry.second.secondModule == file.module_id) {
                device = &entry.second;
                break;
            }
        }
        if (!device)
            continue;
        QByteArray container = file.data;
        // With is_path set, data holds a UTF-8 path instead of the image. A file that cannot be
        // opened gives an empty container.
        if (file.is_path) {
            QFile local(QString::fromUtf8(file.data));
            container = local.open(QIODevice::ReadOnly) ? local.readAll() : QByteArray();
        }
        tagUPGRADE_FIRM_ITEM item;
        item.module = device->module;
        item.data = GetCheckedCfgData(container);
        if (item.data.isEmpty()) {
            // An image that fails its signature check is never written, and without it the
            // device would be left half upgraded: the run fails before any command.
            module_errors_[device->module] = QStringLiteral("firmware of device %1(%2) failed its check!")
                                                 .arg(DeviceTypeDisplayName(device->module.type))
                                                 .arg(device->module.index);
            // Entries queued by earlier files are dropped too. UpgradeModuleList answers an empty
            // list with success, so the entry in module_errors_ is what turns the run into a
            // failure in FinishPackRun.
            upgrade_firm_list_.clear();
            break;
        }
        item.md5 = QCryptographicHash::hash(item.data, QCryptographicHash::Md5);
        const auto *b = reinterpret_cast<const uint8_t *>(item.data.constData());
        // The size test comes first so that the header bytes are not read past the end of a short
        // image. The fixed bytes and the checksum over the header must also match; otherwise the
        // data is kept whole with the digest computed above.
        if (item.data.size() >= tagUPGRADE_FIRM_ITEM::kHeaderSize + tagUPGRADE_FIRM_ITEM::kTrailerSize && b[1] == 0x01 &&
            b[2] == 0x00 && b[3] == 0x00 && b[4] == 0x01 && VerifyCrc16(b, tagUPGRADE_FIRM_ITEM::kHeaderSize)) {
            item.header_present = true;
            item.mode_byte = b[9];
            item.firm_type = b[14];
            // The header's digest replaces the computed one. It has to be read before the next
            // statement cuts the header and trailer away and leaves the bare payload.
            item.md5 = item.data.mid(23, 16);
            item.data = item.data.mid(tagUPGRADE_FIRM_ITEM::kHeaderSize,
                                      item.data.size() - tagUPGRADE_FIRM_ITEM::kHeaderSize - tagUPGRADE_FIRM_ITEM::kTrailerSize);
        }
        upgrade_firm_list_.push_back(item);
    }
    pack.firm_files.clear();
}
