#pragma once
// Test doubles and peers shared by the frame codec tests: a recording decoder listener, a small
// mediator that feeds every block to both decoders, and the reference codec of the device
// simulator (tests/devsim/zavframes.py) run as a separate process.
#include "ZAVCmdDecoderListener.h"
#include "ZAVCommand.h"
#include "ZAVDeviceIO.h"
#include "ZAVV1CmdDecoder.h"
#include "ZAVV3CmdDecoder.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <memory>
#include <vector>

namespace linktest {

class RecordingListener : public ZAVCmdDecoderListener
{
public:
    void OnCommandArrive(const ZAVCommand &command) override { commands.push_back(command); }
    std::vector<ZAVCommand> commands;
};

// Records tunnelled payloads, and feeds them back into the decoders when asked to.
class RawRecorder : public ZAVDeviceIOListener
{
public:
    void Feed(const uint8_t *data, int32_t length) override;
    QList<QByteArray> payloads;
    ZAVDeviceIOListener *feedBackTo = nullptr;
};

// Both decoders behind one listener, every block going to both.
class BothDecoders : public ZAVDeviceIOListener
{
public:
    BothDecoders();
    void Feed(const uint8_t *data, int32_t length) override;
    void Feed(const QByteArray &bytes) { Feed(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size()); }
    // Feeds the stream in blocks of the given sizes (the rest in one last block).
    void FeedInBlocks(const QByteArray &bytes, const std::vector<int> &sizes);

    std::shared_ptr<RecordingListener> v1Listener = std::make_shared<RecordingListener>();
    std::shared_ptr<RecordingListener> v3Listener = std::make_shared<RecordingListener>();
    ZAVV1CmdDecoder v1;
    ZAVV3CmdDecoder v3;
    RawRecorder raw;
};

QByteArray FromHex(const char *spaced);
QList<QByteArray> Frames(const std::vector<ZAVCommand> &commands);

// The reference codec: packs a list of field sets (one frame each) into wire bytes.
QList<QByteArray> PyPack(const QJsonArray &fieldSets);
// The reference codec: decodes a stream into its frames (all V1 first, then V3 with tunnels).
QJsonArray PyDecode(const QByteArray &stream);

} // namespace linktest
