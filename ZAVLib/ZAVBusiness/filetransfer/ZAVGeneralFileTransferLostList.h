#pragma once
#include "ZAVGeneralFileTransfer.h"

// The upload for bulk data (firmware, configuration files, packages): the blocks of a window go
// to the link in one raw write as lost-list blocks (0x04) that the device does not answer one by
// one; its lost-list acknowledgements move the window and name the blocks it misses, which go
// again at once. The window starts from a share of the device's window and narrows while the
// acknowledgements move it less than the one before.
//
// Failures of its own (request, acknowledgements) carry the keys "error_type_code" and
// "error_sub_code"; those of the check timer and the file check carry the upper-case keys.
class ZAV_EXPORT ZAVGeneralFileTransferLostList : public ZAVGeneralFileTransfer
{
    Q_OBJECT
public:
    // The setting that names the product whose uploads use a twentieth of the device's window.
    static constexpr const char *kNarrowWindowDeviceKey = "file_transfer_narrow_window_device";

    ZAVGeneralFileTransferLostList(MODULE_ID sender, MODULE_ID receiver, std::shared_ptr<ZAVCmdIo> link,
                                   QObject *parent = nullptr);

    uint16_t BaseWindow() const { return base_window; }
    uint16_t EffectiveWindow() const { return effective_window; }

public slots:
    void OnCommandArrival(const ZAVCommand &command) override;

protected:
    void Transfer(const QString &remoteName, uint8_t type) override;
    void SendBlocks() override;
    void OnTransferParam() override;
    void ResendLostBlock(uint32_t seq);
    void ProbeBlock(uint32_t seq) override { ResendLostBlock(seq); }

private:
    void SendBatch(const std::vector<std::vector<char>> &blocks);
    void TakeAck(const std::vector<uint8_t> &payload);

    uint16_t base_window = 1;
    uint16_t last_advance = 1;
    uint16_t effective_window = 1;
    uint8_t window_divisor = 4;
};
