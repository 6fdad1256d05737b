#pragma once
// The table manager against the device simulator's flight-controller tables (devsim_fctables.py)
// over a pseudo-terminal, through the real transport and request/reply engine. The template
// files and the name map are fixtures of the test's own, enciphered with the test keys in a
// temporary folder that the name map is pointed at.
#include "ZAVDevSim.h"
#include "ZAVDynamicTableMgr.h"
#include "ZAVSimFixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace tabletest {

// The front-end name of a table name, as the fixture's name map gives it.
QString Hash(const QString &name);

// Names the fixture's map.json holds (each under the key "k_" + name, level 0), besides the
// parameters of the simulator's model, which it builds per test.
QStringList MappedNames();

// The simulator, the link and the manual clock (when asked for) are those of ZAVSimFixture, whose
// questions and markers the barriers here use.
class TableTest : public ZAVSimFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A manual clock for the tests that wait out time-outs; set before SetUp runs.
    bool manualClock = false;

    // Sets the simulator's model (and fault) and returns its state.
    QJsonObject Model(const QJsonObject &fields = QJsonObject());
    // The manager over the link with the three tables, and the events it pushes.
    void MakeManager(bool withPush = true, uint32_t unlock = 0);
    // Writes map.json for these parameter names (limit level 1 for those in restricted) and the
    // template with these lines.
    void WriteFixtures(int params, const QStringList &templateLines, const QStringList &restricted = {});
    // Starts a read and waits for its end; true when the tables are ready.
    bool ReadAll(int timeoutMs = 60000);
    // Issues a front-end operation and waits for its one answer.
    QJsonObject Ask(void (ZAVDynamicTableMgr::*op)(const QJsonObject &, ZAVDynamicTableMgr::Reply),
                    const QJsonObject &request, int timeoutMs = 20000);
    QList<QJsonObject> Events(const QString &name) const;
    // Moves the manual clock in steps until pred holds (engine tick included), each step only
    // once the link has settled, so that no answer on its way is overtaken by a time-out.
    bool Pump(const std::function<bool()> &pred, int64_t maxMs);
    // Until every request written so far has reached the device and every answer it gave (and
    // what those answers wrote in turn) has been handled. Needs no clock and waits for no window.
    // The table handlers of the simulator answer on their own, so the rounds are counted by the
    // frames the device received rather than by its count of answers.
    void SettleLink();

    std::unique_ptr<ZAVDynamicTableMgr> mgr;
    QList<QJsonObject> events;
    QTemporaryDir dir;
    int answers = 0;
};

} // namespace tabletest
