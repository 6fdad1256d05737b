#pragma once
#include "Callbacks.h"
#include "ZAVAdsbRecords.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

// The ADS-B receiver's command set (0x11, always V1 frames): one command asks the receiver to
// export its logs, which then arrive unasked as statistics-log chunks (0x0E) and flash-log
// chunks (0x0F). Each chunk becomes a signal with its sequence number, its header and the whole
// frame; the listener confirms each chunk it takes by its index, once.
//
// DoExportLog returns at once and ends later in at most one of the caller's callbacks (5 tries
// of 800 ms); the set may be destroyed as soon as it returns.
class ZAV_EXPORT ZAVAdsbCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x11;

    ZAVAdsbCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVAdsbCommandSet() override;

    void DoExportLog(const Callbacks<int> &callbacks);                   // 0x0D
    void AckStatisLog(uint16_t seqNumber, uint16_t chunkIndex);           // 0x0E
    void AckFlashLog(uint16_t seqNumber, uint16_t chunkIndex);            // 0x0F

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // The frame is the whole V1 frame in clear, all payload bytes included.
    void PushStatisLog(uint16_t seqNumber, PUSH_STATIS_LOG header, QByteArray frame);
    void PushFlashLog(uint16_t seqNumber, PUSH_FLASH_LOG header, QByteArray frame);

private:
    void Ack(uint16_t seqNumber, uint16_t cmdId, uint16_t chunkIndex);
};
