#pragma once
// The module-set fixture (ModuleSetFixture.h) with the simulator running the handler modules a
// test names, and pushes sent from the simulator with a marker behind them: a battery push of the
// remote controller's command set, which none of the sets under test follows, heard by a set of
// that command set. Frames arrive and are dispatched in order, so once the marker is heard every
// push before it has been dispatched, whatever it raised or did not raise.
#include "ModuleSetFixture.h"
#include "ZAVRcCommandSet.h"

#include <QStringList>

#include <memory>

namespace modtest {

class HandlerSetTest : public ModuleSetTest
{
protected:
    // Use in SetUp instead of ModuleSetTest::SetUp.
    void StartSim(const QStringList &handlers);

    // A frame from a module to the host, as the simulator sends it.
    static QJsonObject PushFrame(int cmdSet, int cmdId, const QByteArray &payloadHex, const QJsonArray &sender,
                                 const QJsonArray &receiver = QJsonArray{10, 0}, int seq = 0x4321);
    // Sends the frame, then the marker; returns once the marker is heard.
    void PushThenMark(const QJsonObject &frame);
    // Log lines of the section whose text starts with text, in the run's stored log.
    static int StoredLinesOf(const QByteArray &section, const QByteArray &text);

private:
    std::unique_ptr<ZAVRcCommandSet> m_marker;
    int m_markerCharge = 0;
    int m_markerHeard = -1;
};

} // namespace modtest
