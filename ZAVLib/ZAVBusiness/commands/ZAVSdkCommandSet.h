#pragma once
#include "Callbacks.h"
#include "ZAVCommandBase.h"
#include "ZAVExport.h"
#include "ZAVSdkRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

// The SDK command set (0x49, always V1 frames), through which an aircraft hands over the usage
// events of developer-SDK apps: the user's consent status for event collection, and the two
// pushes (chunks of the event-name table file, batches of event records) as signals with their
// sequence numbers. The listener answers every push it takes with one of the acknowledgements
// below, sent once; ZAVSdkReadFileChunk and ZAVSdkReadUploadData take the payloads apart.
//
// The status commands return at once and end later in at most one of the caller's callbacks
// (5 tries of 800 ms); the set may be destroyed as soon as a method returns.
class ZAV_EXPORT ZAVSdkCommandSet : public ZAVCommandBase
{
    Q_OBJECT
public:
    static constexpr uint32_t kCmdSet = 0x49;

    ZAVSdkCommandSet(MODULE_ID sender, MODULE_ID receiver, const std::shared_ptr<ZAVCmdIo> &io, Hook hook);
    ~ZAVSdkCommandSet() override;

    void GetAuthStatus(const Callbacks<uint8_t> &callbacks);                  // 0x0D
    void SetAuthStatus(uint8_t status, const Callbacks<uint8_t> &callbacks);  // 0x0D

    // Acknowledgement frames of the pushes, with the sequence number the signal handed on.
    void AckUploadFileBlock(uint32_t seqNumber, uint8_t result, uint32_t position);    // 0x0E
    void AckUploadFileEnd(uint32_t seqNumber, uint8_t result);                         // 0x0E
    void AckUploadData(uint32_t seqNumber, const tagSDK_UPLOAD_DATA_ACK &ack);         // 0x0F

    void PushDataArrival(std::shared_ptr<ZAVCmdPacker> packer) override;

signals:
    // The whole payload, an empty one included.
    void PushUploadFile(uint32_t seqNumber, std::vector<char> payload);
    void PushUploadData(uint32_t seqNumber, std::vector<char> payload);
};
