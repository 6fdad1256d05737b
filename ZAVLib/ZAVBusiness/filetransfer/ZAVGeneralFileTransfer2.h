#pragma once
#include "ZAVGeneralFileTransfer.h"

// The upload with per-block acknowledgements, for small files (camera calibration files,
// configuration files and their signatures, vision calibration files): data blocks (0x02) go as
// V1 frames without reply handling and the device answers each with a block acknowledgement
// (return code, the block taken, the block it wants next) among the link's unsolicited 0x2A
// frames. It also relays the device's later notice whether a camera calibration file was
// applied: uploads of transfer type 5 keep listening to the link after they end.
class ZAV_EXPORT ZAVGeneralFileTransfer2 : public ZAVGeneralFileTransfer
{
    Q_OBJECT
public:
    ZAVGeneralFileTransfer2(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                            QObject *parent = nullptr);

signals:
    void sigTransferCameraCalibrationResult(bool applied);

public slots:
    void OnCommandArrival(const ZAVCommand &command) override;

protected:
    void SendBlocks() override;
    void OnTransferParam() override;

private:
    // Repeats of the acknowledgement of the block before the window that show left_seq missing.
    static constexpr int kRepeatsShowingLoss = 2;

    void TakeAck(const std::vector<uint8_t> &payload);
    void TakeRepeat();

    // Repeats of the acknowledgement of the block before the window since the window last moved
    // (one that came a while after the acknowledgement it repeats counts as the showing), when
    // the window last moved, and whether left_seq went again on a showing since.
    int m_repeats = 0;
    int64_t m_movedAtMs = 0;
    bool m_resentLeft = false;
};
