/*
 * Asks each module of a list for its versions and, where wanted, its serial number, then calls the
 * waiting completions. QueryAll starts the modules that don't follow another; every branch of a
 * module's answers ends in QueryFinish, which counts it and starts a follower or ends the pass.
 * The steps share m_modules, m_finished and one command set, whose receiver must be set right
 * before each request, as chains overlap. A pass watch makes answers of a replaced or abandoned
 * pass fall away, so the list may change at any time, at the price of ending the pass.
 */
#include "ZAVDeviceInfoEnumerator.h"

#include "DeviceTypeName.h"
#include "ZAVGeneralCommandSet.h"
#include "ZAVLogger.h"
#include "ZAVTimer.h"
#include "ZAVUtils.h"

#include <QRegularExpression>

#include <utility>

namespace {

// Version words are shown in the four-number format.
constexpr uint8_t kVersionFormat = tagVERSION::kDotted4;

// Pads to at least two hex digits: 5 gives "05", 26 gives "1a", and 300 keeps all three as "12c".
QString Hex2(int code)
{
    return QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0'));
}

// "<type><index>" as the upgrade log names a module.
QString TypeIndex(const tagMODULE_INFO &record)
{
    // The numbers are joined without a separator, so type 3 with index 6 reads "36".
    return QString::number(record.module.type) + QString::number(record.module.index);
}

} // namespace

ZAVDeviceInfoEnumerator::ZAVDeviceInfoEnumerator(IZAVDeviceInfoOwner *owner)
    : m_owner(owner)
{
    MODULE_ID host;
    std::shared_ptr<ZAVCmdIo> io;
    if (m_owner) {
        host = m_owner->HostEndpoint();
        io = m_owner->CmdIo();
    } else {
        ZAV_LOG(Error) << "no owner: every query ends in its time-out";
    }
    // The receiver (0, 0) is only a placeholder, because each query sets the module it addresses.
    // The hook comes from m_life, not from m_pass, so it stays valid across passes; dropping stale
    // answers is left to Guard.
    m_commandSet = std::make_shared<ZAVGeneralCommandSet>(host, MODULE_ID(0, 0), io, m_life.Watch().Hook());
}

ZAVDeviceInfoEnumerator::~ZAVDeviceInfoEnumerator()
{
    // Both watches are revoked before the jobs go, so that a late answer finds its pass dead and
    // does not reach for a record or job that is being destroyed.
    m_pass.Revoke();
    m_life.Revoke();
    // A pass under way ends unanswered: its callers go with this enumerator's owner.
    m_job.reset();
    m_ended.reset();
}

// Ends a running pass before the list grows, since QueryFinish measures progress against the
// list's size. The returned reference points into m_modules and is meant for filling in the record
// at once; ClearModules ends its life.
tagMODULE_INFO &ZAVDeviceInfoEnumerator::AddModule(const MODULE_ID &module, const QString &displayName)
{
    EndPassForListChange();
    tagMODULE_INFO record;
    record.module = module;
    record.displayName = displayName.isEmpty() ? DeviceTypeDisplayName(module.type) : displayName;
    // The default order is the position in the list: the third module added gets 2. LoadModuleList
    // may replace it with the descriptor's group.
    record.order = static_cast<int32_t>(m_modules.size());
    m_modules.push_back(std::move(record));
    return m_modules.back();
}

// Replaces the whole list. A descriptor value is taken over only where its flag says so; otherwise
// the record keeps the default it got from AddModule or its own type.
void ZAVDeviceInfoEnumerator::LoadModuleList(const QList<ModuleDescriptor> &descriptors)
{
    ClearModules();
    for (const ModuleDescriptor &d : descriptors) {
        tagMODULE_INFO &record = AddModule(d.Module, d.Name);
        if (d.UseAltModule)
            record.secondModule = d.AltModule;
        if (d.UseGroup)
            record.order = d.Group;
        if (d.UseTiming) {
            record.tries = d.Tries;
            record.timeoutMs = d.TimeoutMs;
        }
        if (d.Chained)
            record.followsPrevious = true;
        if (d.Connected)
            record.connected = true;
        if (d.QueryStrings)
            record.queryStrings = true;
        // This flag and versionOnly work the other way round from those above: the descriptor can
        // only switch them off here.
        if (!d.OptionA)
            record.extraFlag = false;
        if (!d.VersionOnly)
            record.versionOnly = false;
        if (d.CopyExtraMap) {
            // Set even if the map is empty or every entry is dropped below, so it tells that a
            // table was given, not that it has entries.
            record.hasExtraTable = true;
            for (auto it = d.ExtraMap.cbegin(); it != d.ExtraMap.cend(); ++it) {
                bool number = false;
                // Keys must be plain decimal numbers: "12" is stored under 12, while "12a" fails
                // the conversion and is dropped with a warning.
                const uint32_t key = it.key().toUInt(&number);
                if (number)
                    record.extraTable.insert(key, it.value().toString());
                else
                    ZAV_LOG(Warning)
                        << "extra table entry " << it.key() << " of " << record.displayName << " is no number; dropped";
            }
        }
    }
}

void ZAVDeviceInfoEnumerator::ClearModules()
{
    EndPassForListChange();
    m_modules.clear();
}

void ZAVDeviceInfoEnumerator::QueryAll(Completion completion)
{
    // A pass that is still running is replaced: its caller is answered when this one ends.
    if (IsQuerying())
        m_job->Cancel(0, QStringLiteral("replaced by a newer pass"));
    // Renewing makes every watch handed out by the earlier pass stale, so its late answers can't
    // raise the count that restarts at 0 below.
    m_pass.Renew();
    const ZAVLifeWatch pass = m_pass.Watch();
    m_finished = 0;
    m_waiting.push_back(std::move(completion));
    // The old job is parked, not destroyed, because QueryAll may be called from a completion that
    // this very job is running. It is released when the next pass parks its own job, or by the
    // destructor.
    m_ended = std::move(m_job);
    // A pass replaced by a newer one answers nobody: the newer one answers its callers.
    m_job = std::make_unique<ZAVJob>(&m_context, [this](const ZAVJob::Result &result) {
        if (result.end == ZAVJob::End::Success || result.end == ZAVJob::End::Failure)
            Complete();
    });
    // Only these fields are reset. The version words keep their values from an earlier pass, so
    // answered is what tells whether they belong to this one.
    for (tagMODULE_INFO &record : m_modules) {
        record.deviceString.clear();
        record.hardwareText.clear();
        record.answered = false;
    }
    if (m_modules.empty()) {
        // With no modules QueryFinish would never run to end the pass. The end is posted so that
        // the completion runs after QueryAll has returned.
        PostEnd(true);
        return;
    }
    for (size_t p = 0; p < m_modules.size(); ++p) {
        // The first module has no predecessor to wait for: it starts whatever its flag says.
        if (p == 0 || !m_modules[p].followsPrevious)
            QueryDeviceVersion(p, pass);
        // A query may be answered before it returns, and a completion run from there may start
        // another pass or change the list; the loop must then not go on with the old positions.
        if (!IsCurrent(0, pass))
            break;
    }
}

void ZAVDeviceInfoEnumerator::SetLoaderTestTiming(int tries, int timeoutMs)
{
    // Read when a loader query is sent, so new values also apply to later queries of a pass
    // already running.
    m_loaderTestTries = tries;
    m_loaderTestTimeoutMs = timeoutMs;
}

bool ZAVDeviceInfoEnumerator::IsCurrent(size_t position, const ZAVLifeWatch &pass) const
{
    // The watch comes first so that the members are read only while the pass is alive. The
    // position check protects the indexing that the guarded steps do without a test of their own.
    return pass.IsAlive() && IsQuerying() && position < m_modules.size();
}

template <typename F>
auto ZAVDeviceInfoEnumerator::Guard(size_t position, const ZAVLifeWatch &pass, F step)
{
    // The watch is checked before anything of the enumerator is touched.
    return pass.Guard([this, position, pass, step](auto &&...args) {
        if (IsCurrent(position, pass))
            step(std::forward<decltype(args)>(args)...);
    });
}

void ZAVDeviceInfoEnumerator::TakeVersions(tagMODULE_INFO &record, const tagDEVICE_VERSION_INFO &reply)
{
    // Runs for a normal version reply and for a refused one whose sender turned out to be in its
    // loader; both count as answered.
    record.answered = true;
    record.appVersion.FromNumber(reply.appVersion.Value(), kVersionFormat);
    record.loaderVersion.FromNumber(reply.loaderVersion.Value(), kVersionFormat);
    record.hardwareText = reply.HardwareId();
}

void ZAVDeviceInfoEnumerator::QueryDeviceVersion(size_t p, const ZAVLifeWatch &pass)
{
    const tagMODULE_INFO &record = m_modules[p];
    Callbacks<tagDEVICE_VERSION_INFO> callbacks;
    // The callbacks carry the position instead of the record reference above, and look the record
    // up again once Guard has confirmed that the pass is current.
    callbacks.success = Guard(p, pass, [this, p, pass](const tagDEVICE_VERSION_INFO &reply) {
        tagMODULE_INFO &r = m_modules[p];
        TakeVersions(r, reply);
        // A module that is not version-only is asked for its serial number with the attribute
        // request's own tries; the strings flag alone asks the same with short tries.
        if (!r.versionOnly)
            QueryDeviceStrings(p, pass, ZAVGeneralCommandSet::kTries, ZAVGeneralCommandSet::kTimeoutMs);
        else if (r.queryStrings)
            QueryDeviceStrings(p, pass, kStringsTries, kStringsTimeoutMs);
        else
            QueryFinish(p, pass);
    });
    callbacks.timeout = Guard(p, pass, [this, p, pass]() {
        const tagMODULE_INFO &r = m_modules[p];
        ZAV_LOG(Error)
            << QStringLiteral("QueryDeviceVersion Timeout, Fail Dev: %1(%2:%3)")
                   .arg(r.displayName, QString::number(r.module.type), QString::number(r.module.index));
        QueryFinish(p, pass);
    });
    callbacks.failure = Guard(p, pass, [this, p, pass](int code, const tagDEVICE_VERSION_INFO *reply) {
        const tagMODULE_INFO &r = m_modules[p];
        ZAV_LOG(Error)
            << QStringLiteral("QueryDeviceVersion Failed, Error Code: 0x%1, Fail Dev: %2(%3:%4)")
                   .arg(Hex2(code), r.displayName, QString::number(r.module.type),
                        QString::number(r.module.index));
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("当前模块 %1 模块getversion失败，发送0xc命令判断是否进loader").arg(TypeIndex(r));
        // Without a reply there are no versions to keep, so asking for the loader state could add
        // nothing and the module finishes here.
        if (!reply) {
            ZAV_LOG_PAGE("upgrade", Debug)
                << QStringLiteral("当前模块 %1 模块getversion失败，且返回的信息为空").arg(TypeIndex(r));
            QueryFinish(p, pass);
            return;
        }
        // A module in its loader refuses the version query but still reports its versions.
        QueryLoaderState(p, pass, *reply);
    });
    m_commandSet->SetReceiver(record.module);
    m_commandSet->GetDeviceVersion(callbacks, record.tries, record.timeoutMs);
}

void ZAVDeviceInfoEnumerator::QueryLoaderState(size_t p, const ZAVLifeWatch &pass,
                                               const tagDEVICE_VERSION_INFO &failedReply)
{
    // The status answer comes after this call, so the callback carries its own copy of the refused
    // reply.
    const tagDEVICE_VERSION_INFO kept = failedReply;
    Callbacks<tagDEVICE_STATUS_ACK> callbacks;
    callbacks.success = Guard(p, pass, [this, p, pass, kept](const tagDEVICE_STATUS_ACK &status) {
        tagMODULE_INFO &r = m_modules[p];
        if (status.IsLoader()) {
            ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("当前模块 %1 已进入loader").arg(TypeIndex(r));
            TakeVersions(r, kept);
        } else {
            ZAV_LOG_PAGE("upgrade", Debug) << QStringLiteral("当前模块 %1 未进入loader").arg(TypeIndex(r));
        }
        // A module that is not in its loader finishes too, but stays unanswered. In neither case
        // is the serial number asked for.
        QueryFinish(p, pass);
    });
    callbacks.timeout = Guard(p, pass, [this, p, pass]() {
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("当前模块 %1 0x0c命令返回超时").arg(TypeIndex(m_modules[p]));
        QueryFinish(p, pass);
    });
    callbacks.failure = Guard(p, pass, [this, p, pass](int code, const tagDEVICE_STATUS_ACK *) {
        ZAV_LOG_PAGE("upgrade", Debug)
            << QStringLiteral("当前模块 %1 0x0c命令返回失败，错误码：%2").arg(TypeIndex(m_modules[p])).arg(code);
        QueryFinish(p, pass);
    });
    const tagGET_DEVICE_STATUS request{};
    m_commandSet->SetReceiver(m_modules[p].module);
    m_commandSet->GetDeviceStatus(request, callbacks, m_loaderTestTries, m_loaderTestTimeoutMs);
}

void ZAVDeviceInfoEnumerator::QueryDeviceStrings(size_t p, const ZAVLifeWatch &pass, int tries, int timeoutMs)
{
    Callbacks<std::vector<char>> callbacks;
    callbacks.success = Guard(p, pass, [this, p, pass](const std::vector<char> &bytes) {
        if (!bytes.empty()) {
            const std::string text = BufferToString(bytes.data(), bytes.size());
            const QStringList words = QString::fromUtf8(text.data(), static_cast<int>(text.size()))
                                          .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            // The serial number is the second word: "AB  CD12" gives "CD12". With a single word,
            // value(1) yields an empty string instead of failing.
            m_modules[p].deviceString = words.value(1);
        }
        QueryFinish(p, pass);
    });
    callbacks.timeout = Guard(p, pass, [this, p, pass]() {
        const tagMODULE_INFO &r = m_modules[p];
        ZAV_LOG(Error)
            << QStringLiteral("QueryDeviceStrings Timeout, Fail Dev: %1(%2)")
                   .arg(r.displayName, QString::number(r.module.index));
        QueryFinish(p, pass);
    });
    callbacks.failure = Guard(p, pass, [this, p, pass](int code, const std::vector<char> *) {
        const tagMODULE_INFO &r = m_modules[p];
        ZAV_LOG(Error)
            << QStringLiteral("QueryDeviceStrings Failed, Error Code: 0x%1, Fail Dev: %2(%3)")
                   .arg(Hex2(code), r.displayName, QString::number(r.module.index));
        QueryFinish(p, pass);
    });
    m_commandSet->SetReceiver(m_modules[p].module);
    m_commandSet->GetDeviceAttribute(callbacks, tries, timeoutMs);
}

// Must be reached exactly once per module and pass: a missed call leaves the pass open, a second
// one ends it early. Guard has checked the position, so n is at least 1 and the division below is
// sound.
void ZAVDeviceInfoEnumerator::QueryFinish(size_t p, const ZAVLifeWatch &pass)
{
    const auto n = static_cast<uint32_t>(m_modules.size());
    if (m_finished < n)
        ++m_finished;
    const tagMODULE_INFO &record = m_modules[p];
    // One pass: a display name holding "%1" stays as it is.
    const QByteArray name =
        QStringLiteral("%1(%2)").arg(record.displayName, QString::number(record.module.index)).toUtf8();
    // With four modules the second to finish logs 2 * 100 / 4 = 50%; with three, the first logs
    // 33%, as the division rounds down.
    ZAV_LOGGER(Info).print_r("%3d%% %2d/%2d %s", static_cast<int>(m_finished * 100 / n), static_cast<int>(m_finished),
                 static_cast<int>(n), name.constData());
    // For a list A, B, C, D where B and D follow, QueryAll starts A and C, and their ends start B
    // and D. The pass can't be complete here, since the follower has yet to finish.
    if (p + 1 < n && m_modules[p + 1].followsPrevious) {
        QueryDeviceVersion(p + 1, pass);
        return;
    }
    if (m_finished == n)
        m_job->Succeed();
}

void ZAVDeviceInfoEnumerator::PostEnd(bool emptyList)
{
    // A later pass takes over the waiting completions: this end belongs to the current pass's job.
    ZAVJob *job = m_job.get();
    // The job's own watch goes with the raw pointer, tying the posted step to the life of that
    // job.
    ZAVTimerService::Instance().Schedule(0, &m_context, job->Watch(), [job, emptyList]() {
        if (emptyList)
            job->Succeed();
        else
            job->Fail(0, QStringLiteral("module list changed"));
    });
}

void ZAVDeviceInfoEnumerator::Complete()
{
    std::vector<Completion> waiting;
    // Swapping first leaves m_waiting empty, so a completion that calls QueryAll queues for the
    // new pass and isn't called in this round.
    waiting.swap(m_waiting);
    // A completion may start the next pass or let the enumerator go: nothing of this object is
    // touched after the first call.
    for (const Completion &completion : waiting)
        if (completion)
            completion();
}

void ZAVDeviceInfoEnumerator::EndPassForListChange()
{
    if (!IsQuerying())
        return;
    ZAV_LOG(Warning) << "module list changed during a pass; the pass ends";
    // Answers still under way belong to records that may be gone: they are no longer taken.
    m_pass.Renew();
    PostEnd(false);
}

bool ZAVDeviceInfoEnumerator::IsModuleConnected(const MODULE_ID &module) const
{
    // The first matching record decides, and an unlisted module counts as not connected. The flag
    // comes from the module list; a query pass doesn't change it.
    for (const tagMODULE_INFO &record : m_modules)
        if (record.module == module)
            return record.connected;
    return false;
}

// Looks for a listed module by display name and index, then falls back to reading the name as a
// decimal type: "3" with index 6 gives (3, 6). Any other unknown name gives type 0 with the index,
// the caller's only sign of a miss.
MODULE_ID ZAVDeviceInfoEnumerator::FindModuleId(const QString &name, int index) const
{
    for (const tagMODULE_INFO &record : m_modules)
        if (record.displayName == name && record.module.index == static_cast<uint32_t>(index))
            return record.module;
    bool number = false;
    const uint32_t type = name.toUInt(&number, 10);
    return MODULE_ID(number ? type : 0, static_cast<uint32_t>(index));
}

void ZAVDeviceInfoEnumerator::DumpModules() const
{
    for (const tagMODULE_INFO &record : m_modules)
        record.DumpDetail();
}
