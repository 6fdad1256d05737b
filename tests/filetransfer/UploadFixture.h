#pragma once
// An upload's far side: the simulator's file-transfer receiver on a pseudo-terminal, reached
// through the real serial transport and request/reply engine, with the process clock held by
// hand (check timer, resends and time-outs move only when the test moves it).
#include "SimLinkSettler.h"
#include "ZAVClock.h"
#include "ZAVCmdIo.h"
#include "ZAVDevSim.h"
#include "ZAVGeneralFileTransfer.h"

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace fttest {

// Every call an upload made to its callback.
struct Calls
{
    std::vector<int> progress;
    int ends = 0;
    bool success = false;
    int endProgress = 0;
    QJsonObject info;
    // Progress after an end, or a percentage that went backwards or reached 100.
    bool badProgress = false;

    FileTransferCallback Callback(const std::shared_ptr<Calls> &self);
};

class UploadFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the simulator with the receiver loaded (and line options such as --baud).
    void StartSim(const QStringList &lineArgs = QStringList());
    // Makes [type, index] a receiver with these settings.
    void Receiver(const QJsonObject &settings, int type = 29, int index = 3);
    QJsonObject ReceiverState(int type = 29, int index = 3);
    // A file of n pseudo-random bytes (seeded by n) in the test folder.
    QString MakeFile(int n, const QString &name = QStringLiteral("upload.bin"));
    // Lets the upload run until it ends: the clock moves 100 ms only once the link has settled
    // and nothing flowed since it last did, at most maxClockMs in all. True when it ended.
    bool Drive(const std::shared_ptr<Calls> &calls, int maxClockMs = 60000);
    // Lets everything already posted on this thread run, then writes a marker frame through the
    // link and waits until the simulator has it: frames arrive in order, so whatever the host
    // wrote before is in Received() by then.
    void Barrier();
    // Lets the link settle (see SimLinkSettler): the host's frames have reached the device, the
    // device has sent all it had scheduled (a notice a few milliseconds after a check, say), and
    // the host has handled it.
    void Settle();
    // An acknowledgement frame written by hand, from the receiver [29, 3] to the host.
    void DeviceAck(const char *payloadHex);
    // Frames the host wrote, the barrier frames of Barrier and Settle left out.
    QList<QJsonObject> HostFrames() const;

    ZAVDevSim sim;
    std::shared_ptr<ZAVManualClock> clock;
    std::shared_ptr<ZAVCmdIo> io;
    SimLinkSettler settler;
    QTemporaryDir dir;
    QByteArray content;
};

} // namespace fttest
