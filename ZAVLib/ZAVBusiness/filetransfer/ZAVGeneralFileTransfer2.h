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
    void TakeAck(const std::vector<uint8_t> &payload);

    // The block last sent again because an acknowledgement showed it missing, and send_seq at
    // that moment: the acknowledgements of the blocks already in flight then still show it
    // missing, and only one for a block sent after it says the copy was lost.
    uint32_t m_resent = UINT32_MAX;
    uint32_t m_resentAt = 0;
};
