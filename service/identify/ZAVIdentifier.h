#pragma once
#include "ZAVIdentifyTiming.h"

#include <QString>

#include <functional>
#include <memory>
#include <utility>

struct tagDEVICE_ATTRIBUTE;
struct tagDEVICE_VERSION_INFO;

// Base of the identifiers. One identifier object asks one newly found device what it is, fills
// the device's attribute record, and reports the outcome exactly once through its result
// callback. Everything runs on the main thread.
//
// Replies and time-outs may fall due after the identifier is gone: every command set of an
// identifier gates its requests with AliveHook(), and every continuation is wrapped in Guarded(),
// so that nothing of a released identifier (or of the record the manager kept for it) is
// touched.
class ZAVIdentifier
{
public:
    using ResultCallback = std::function<void(bool)>;

    ZAVIdentifier();
    virtual ~ZAVIdentifier();
    ZAVIdentifier(const ZAVIdentifier &) = delete;
    ZAVIdentifier &operator=(const ZAVIdentifier &) = delete;

    // Starts the identification of the device whose record carries an open command link; the
    // record must stay alive while the identifier does.
    virtual void Identify(tagDEVICE_ATTRIBUTE &attribute, ResultCallback callback) = 0;
    // A new identifier of the same kind.
    virtual std::shared_ptr<ZAVIdentifier> CreateIdentifier() = 0;

    // Calls the result callback when one is set and the identifier is alive; else nothing.
    void ReportResult(bool ok);
    // The owner gives up on the identification: from now on nothing is reported, no
    // continuation runs and no reply or time-out reaches it.
    void Abandon();

    void SetTiming(const tagIDENTIFY_TIMING &value) { timing = value; }
    const QString &Name() const { return name; }

protected:
    // The life indicator handed to every command set of the identifier.
    std::function<bool()> AliveHook() const;

    // What every identifier takes from a device's version record: application and loader
    // versions, release flags, board flag, and the hardware id up to its first NUL.
    static void TakeVersionRecord(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info);

    // fn, run only while the identifier is alive. The flag is captured by value, so that the
    // test itself never reads through a destroyed identifier.
    template <typename F>
    auto Guarded(F fn) const
    {
        return [alive = aliveFlag, fn = std::move(fn)](auto &&...args) {
            if (*alive)
                fn(std::forward<decltype(args)>(args)...);
        };
    }

    QString name;                    // module column of the identifier's log lines
    ResultCallback resultCallback;
    std::shared_ptr<bool> aliveFlag; // true from construction until the destructor or Abandon
    tagIDENTIFY_TIMING timing;
};
