#pragma once
#include "ZAVIdentifyTiming.h"
#include "ZAVLifeToken.h"
#include "ZAVTimer.h"

#include <QObject>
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
// identifier gates its requests with Watch().Hook(), every continuation is wrapped in
// Watch().Guard() and captures values only (the record is reached through the identifier, which
// holds it), and the one wait an identifier may have pending dies with it. So nothing of a
// released identifier, or of the record the manager kept for it, is touched.
class ZAVIdentifier
{
public:
    using ResultCallback = std::function<void(bool)>;

    ZAVIdentifier();
    virtual ~ZAVIdentifier();
    ZAVIdentifier(const ZAVIdentifier &) = delete;
    ZAVIdentifier &operator=(const ZAVIdentifier &) = delete;

    // Starts the identification of the device whose record carries an open command link; the
    // identifier holds the record until it goes.
    virtual void Identify(std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute, ResultCallback callback) = 0;
    // A new identifier of the same kind.
    virtual std::shared_ptr<ZAVIdentifier> CreateIdentifier() = 0;

    // Calls the result callback when one is set and the identifier is alive; else nothing.
    void ReportResult(bool ok);
    // The owner gives up on the identification: from now on nothing is reported, no
    // continuation runs and no reply, time-out or wait reaches it.
    void Abandon();

    void SetTiming(const tagIDENTIFY_TIMING &value) { timing = value; }
    const QString &Name() const { return name; }

protected:
    // Alive from construction until the destructor or Abandon.
    ZAVLifeWatch Watch() const { return life.Watch(); }
    // The record being filled; set by Identify before the first step runs.
    tagDEVICE_ATTRIBUTE &Record() const { return *record; }
    // Runs fn once, delayMs from now on the process clock, while the identifier lives. A later
    // call replaces a wait still pending: an identifier waits for one thing at a time.
    void Wait(int delayMs, std::function<void()> fn);

    // What every identifier takes from a device's version record: application and loader
    // versions, release flags, board flag, and the hardware id up to its first NUL.
    static void TakeVersionRecord(tagDEVICE_ATTRIBUTE &attribute, const tagDEVICE_VERSION_INFO &info);

    QString name; // module column of the identifier's log lines
    ResultCallback resultCallback;
    std::shared_ptr<tagDEVICE_ATTRIBUTE> record;
    tagIDENTIFY_TIMING timing;

private:
    ZAVLifeToken life;
    // The waits' context: they run on the thread the identifier was made on.
    QObject waitContext;
    ZAVTimer waitTimer{&waitContext};
};
