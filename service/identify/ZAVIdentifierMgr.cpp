/*
 * Runs the identifications, at most one per device file: Identify creates an identifier from the
 * prototype of the requested kind, files it under the device file with a fresh serial number and
 * starts it. The outcome returns through OnIdentifierResult, which finds the entry by that serial,
 * removes it and hands it to Finish for the result callback. Cancel and a repeated Identify take
 * the entry out through Stop instead, without a callback. On these paths the identifier is
 * abandoned at once but released later from the event loop.
 */
#include "ZAVIdentifierMgr.h"

#include "IProductConfig.h"
#include "ProductConfigRegistry.h"
#include "ZAVGeneralIdentifier.h"
#include "ZAVLogger.h"
#include "ZAVSecondIdentifier.h"

#include <algorithm>
#include <exception>

ZAVIdentifierMgr::ZAVIdentifierMgr(const tagIDENTIFY_TIMING &timing, QObject *parent)
    : QObject(parent), m_timing(timing)
{
    // These objects serve only as prototypes for CreateIdentifier; they are not in m_made, so
    // LiveIdentifierCount leaves them out.
    m_kinds[QStringLiteral("general")] = std::make_shared<ZAVGeneralIdentifier>();
    m_kinds[QStringLiteral("second")] = std::make_shared<ZAVSecondIdentifier>();
}

ZAVIdentifierMgr::~ZAVIdentifierMgr()
{
    // Reports are cut off before the table is emptied, so that none reaches a manager in
    // destruction.
    m_life.Revoke();
    m_callback = nullptr;
    for (auto &running : m_running)
        running.second.identifier->Abandon();
    m_running.clear();
}

void ZAVIdentifierMgr::SetResultCallback(IdentifyResultCallback callback)
{
    m_callback = std::move(callback);
}

void ZAVIdentifierMgr::Identify(const DEV_DESC &desc, const std::shared_ptr<tagDEVICE_ATTRIBUTE> &attribute)
{
    if (!attribute) {
        ZAV_LOG(Error) << "no record for " << desc.file_name << ", not identified";
        return;
    }
    // A device file starts over: what still runs for it belongs to the device that was there.
    if (Stop(desc.file_name))
        ZAV_LOG(Warning) << "identification of " << desc.file_name << " starts over";

    tagIDENTIFY_CONTEXT context;
    // Tells apart two runs for the same file: if run 7 is replaced by run 8, a report carrying 7
    // finds no entry and is dropped.
    context.serial = m_nextSerial++;
    context.desc = desc;
    context.attribute = attribute;

    const auto kind = m_kinds.find(desc.identifier);
    if (kind == m_kinds.end()) {
        ZAV_LOG(Error) << "no identifier of kind \"" << desc.identifier << "\" for " << desc.file_name;
        // No identifier exists yet, so Release has nothing to defer; the result callback gets the
        // failure before Identify returns.
        Finish(std::move(context), false);
        return;
    }
    try {
        context.identifier = kind->second->CreateIdentifier();
    } catch (const std::exception &e) {
        ZAV_LOG(Error) << "identifier for " << desc.file_name << ": " << e.what();
        Finish(std::move(context), false);
        return;
    }
    context.identifier->SetTiming(m_timing);
    m_made.erase(std::remove_if(m_made.begin(), m_made.end(), [](const auto &made) { return made.expired(); }),
                 m_made.end());
    m_made.push_back(context.identifier);

    ZAV_LOG(Info) << "identify " << desc.file_name << " as a \"" << desc.identifier << "\" device";
    const uint64_t serial = context.serial;
    ZAVIdentifier *identifier = context.identifier.get();
    // The entry must be in the table before the identifier starts, because a device whose link is
    // not open is reported as failed inside that call. The report then removes the entry, and the
    // queued release keeps the identifier alive until the call has returned.
    m_running[desc.file_name] = std::move(context);
    identifier->Identify(attribute,
                         m_life.Watch().Guard([this, serial](bool success) { OnIdentifierResult(serial, success); }));
}

void ZAVIdentifierMgr::OnIdentifierResult(uint64_t serial, bool success)
{
    for (auto it = m_running.begin(); it != m_running.end(); ++it) {
        if (it->second.serial != serial)
            continue;
        // Taken out of the table before Finish runs, so the result callback may start a new
        // identification for the same file.
        tagIDENTIFY_CONTEXT context = std::move(it->second);
        m_running.erase(it);
        // Only one report counts, whatever the identifier does afterwards.
        context.identifier->Abandon();
        Finish(std::move(context), success);
        return;
    }
}

void ZAVIdentifierMgr::Finish(tagIDENTIFY_CONTEXT context, bool success)
{
    // Copied first, because Release takes over the context and the callback still needs the
    // record.
    const std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute = context.attribute;
    if (success) {
        // Readers of the record never meet a missing configuration.
        if (!attribute->product_config)
            attribute->product_config = ProductConfigRegistry::Instance().Find(attribute->device_name);
        ZAV_LOG(Info) << "identified " << context.desc.file_name << ": " << attribute->product_type << "|"
                      << attribute->device_name << "|" << attribute->version.text
                      << " hardware id: " << attribute->hardware_id;
    } else {
        ZAV_LOG(Error) << "identification of " << context.desc.file_name << " failed";
    }
    Release(std::move(context));
    if (m_callback)
        m_callback(success, attribute);
}

void ZAVIdentifierMgr::Cancel(const QString &fileName)
{
    if (Stop(fileName))
        ZAV_LOG(Info) << "identification of " << fileName << " stopped, the device has gone";
}

bool ZAVIdentifierMgr::Stop(const QString &fileName)
{
    const auto it = m_running.find(fileName);
    if (it == m_running.end())
        return false;
    tagIDENTIFY_CONTEXT context = std::move(it->second);
    m_running.erase(it);
    context.identifier->Abandon();
    Release(std::move(context));
    return true;
}

// An abandoned identifier still counts until its queued release has run.
size_t ZAVIdentifierMgr::LiveIdentifierCount() const
{
    return size_t(std::count_if(m_made.begin(), m_made.end(), [](const auto &made) { return !made.expired(); }));
}

void ZAVIdentifierMgr::Release(tagIDENTIFY_CONTEXT context)
{
    if (!context.identifier)
        return;
    // The identifier may be reporting right now: it goes once its call stack has unwound. The
    // record is released after it, so that nothing it still refers to is gone first.
    QMetaObject::invokeMethod(
        this,
        [identifier = std::move(context.identifier), attribute = std::move(context.attribute)]() mutable {
            identifier.reset();
            attribute.reset();
        },
        Qt::QueuedConnection);
}
