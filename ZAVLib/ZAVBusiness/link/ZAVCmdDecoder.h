#pragma once
#include "ZAVCmdDecoderListener.h"
#include "ZAVCommand.h"
#include "ZAVDeviceIO.h"
#include "ZAVExport.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Cuts checked frames of one protocol version out of a byte stream that arrives in blocks of
// any size. It slides a header window over the stream until it holds a start byte and a header
// whose CRC8 holds and that can begin a deliverable frame (right version bits, a length between
// the fixed overhead and the buffer size); then it collects the frame and checks its CRC16. A
// frame that fails is dropped and its bytes after the start byte are searched again, so frames
// hidden inside damaged ones are found.
//
// The decoders of both versions are independent: every received block can go to both, so a V3
// frame next to a V1 frame is never lost. Feed runs on the transport's thread and is fed by one
// transport at a time; the listener may be replaced from another thread.
class ZAV_EXPORT ZAVCmdDecoder : public ZAVDeviceIOListener
{
public:
    static constexpr int kBufferSize = 1024;

    void Feed(const uint8_t *data, int32_t length) override;
    virtual ~ZAVCmdDecoder();
    // The version field of the header now in the buffer.
    virtual int Version() const = 0;
    // Takes one byte; true when it completed a frame whose CRC16 is good (then Emit delivers it).
    virtual bool PushByte(uint8_t byte);
    // Delivers the frame in the buffer.
    virtual void Emit() = 0;

    // Where frames tunnelled inside other frames are fed back (the decoder mediator); not owned.
    void SetRawListener(ZAVDeviceIOListener *rawListener);
    void SetListener(std::weak_ptr<ZAVCmdDecoderListener> listener);

    // While a frame is being delivered: how many bytes of the block given to the outermost Feed
    // had been taken when it was found. A frame found in a tunnelled payload has the position of
    // the frame that carried it. Lets a caller that runs several decoders over one block put
    // their frames back in the order they came off the wire.
    int32_t FoundAt() const { return m_foundAt; }

protected:
    explicit ZAVCmdDecoder(int headerWindow);

    // Length of the frame whose header fills the window, or 0 when no deliverable frame can
    // start there.
    virtual int AcceptedLength() const = 0;
    void NotifyListener(const ZAVCommand &command);

    ZAVDeviceIOListener *m_rawListener = nullptr;
    std::vector<uint8_t> m_buffer;
    int m_position = 0;

private:
    enum class Step { None, Frame, Rejected };
    Step Advance(uint8_t byte);

    const int m_window;
    int m_frameLength = 0;
    int m_feedDepth = 0;
    int32_t m_foundAt = 0;
    std::mutex m_listenerLock;
    std::weak_ptr<ZAVCmdDecoderListener> m_listener;
};
