#pragma once
// What the identification tests share: a simulated device on a pseudo-terminal behind the real
// serial transport and request engine, the process clock held by hand (resends, time-outs and the
// identifiers' waits happen when the test moves it), the record the device manager would hand
// over, short waits, signed pack configurations and the lines of the run's log file.
#include "LogRecords.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVIdentifier.h"
#include "ZAVIdentifyTiming.h"
#include "ZAVSimFixture.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace idtest {

// Names under which the product registry holds the configurations the tests identify: an
// aircraft and glasses that are asked through their query modules, and a remote controller.
// Installed before the registry is first used.
extern const char *const kAircraft;   // "tiu"
extern const char *const kGlasses;    // "tyf"
extern const char *const kController; // "tjk"

// The identifiers' waits, short; request tries keep their values.
tagIDENTIFY_TIMING ShortTiming();

// A signed pack configuration (test key of the key settings) whose release carries the version
// text, padded with module entries to at least minSize bytes. rogue: signed by a key the
// settings do not know.
QByteArray SignedPackCfg(const QString &version, int minSize = 0, bool rogue = false);

// Lines of the run's log file holding text (waits for the writer).
using zavtest::HasLogLine;
using zavtest::LogLinesWith;
// Whether a line holding text is in the log file now, after the writer caught up with marker.
bool LoggedSoFar(const QByteArray &text);

struct Outcome
{
    int reports = 0;
    bool success = false;
};

class SimDevice : public ZAVSimFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

public:

    // Facts of a simulated module (devsim_general.py, devsim_fc.py, devsim_rc.py,
    // devsim_identify.py).
    QJsonObject General(const QJsonArray &module, QJsonObject facts);
    QJsonObject Fc(const QJsonArray &module, QJsonObject facts);
    QJsonObject Rc(const QJsonArray &module, QJsonObject facts);
    QJsonObject Dm368(const QJsonArray &module, QJsonObject facts);
    void Vanish(const QJsonObject &match);

    // Starts the identification; the outcome counts every report.
    std::shared_ptr<Outcome> Start(ZAVIdentifier &identifier);
    // WaitUntil the identification has reported.
    bool WaitReport(const std::shared_ptr<Outcome> &outcome, int maxClockMs = 300000);

protected:
    std::shared_ptr<tagDEVICE_ATTRIBUTE> attribute;
    tagIDENTIFY_TIMING timing = ShortTiming();
};

// Endpoint as the simulator writes it.
inline QJsonArray At(int type, int index)
{
    return QJsonArray{type, index};
}

} // namespace idtest
