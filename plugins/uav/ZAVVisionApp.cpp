/*
 * Launches an external program and sends it messages through shared memory. Start checks the
 * device texts, opens the segment, starts the repeating timer and then the program; the holder's
 * signal leads back to StartTool when the program ends. SendMessage writes each message and
 * remembers its command, so that the timer can repeat it with a changing counter. Stop ends the
 * timer and closes the segment, but does not end the program itself.
 */
#include "ZAVVisionApp.h"

#include "ExtraAppHolder.h"
#include "MemWriter.h"
#include "ZAVClock.h"
#include "ZAVLogger.h"
#include "ZAVUavSettings.h"
#include "ZAVUtils.h"
#include "tagDEVICE_ATTRIBUTE.h"

#include <QCoreApplication>
#include <QDateTime>

#include <vector>

namespace {

// One byte for the whole process: it wraps from 255 to 0, and a new Start does not reset it.
uint8_t g_keepAliveCounter = 0;

} // namespace

ZAVVisionApp::ZAVVisionApp(const tagDEVICE_ATTRIBUTE &attribute) : m_attribute(attribute), m_keepAlive(this) {}

ZAVVisionApp::~ZAVVisionApp()
{
    m_keepAlive.Stop();
    if (m_holder)
        disconnect(m_holder.get(), nullptr, this, nullptr);
}

void ZAVVisionApp::SetKeepAliveCounter(uint8_t value)
{
    g_keepAliveCounter = value;
}

bool ZAVVisionApp::IsSafeArgument(const QString &text)
{
    if (text.startsWith(QLatin1Char('-')))
        return false;
    // The line and paragraph separators are not in the control category, so they are tested by
    // code point. An empty text passes.
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            return false;
    return true;
}

bool ZAVVisionApp::IsToolRunning() const
{
    return m_holder && m_holder->IsRunning();
}

QString ZAVVisionApp::ProgramPath() const
{
    const QString name = ZAVUavSettings::At("vision_tool_programs", m_variant);
    // Without this test the path would be the folder and a slash, and Start could not tell that no
    // program is named.
    if (name.isEmpty())
        return QString();
    const QString folder = m_appFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_appFolder;
    return folder + QLatin1Char('/') + name;
}

bool ZAVVisionApp::Start()
{
    const QString deviceFile = m_attribute.file_name;
    QString product = m_attribute.device_name;
    // Cuts from the last underscore on: "AB_1_2" gives "AB_1", and a name without one stays whole.
    const int cut = product.lastIndexOf(QLatin1Char('_'));
    if (cut >= 0)
        product.truncate(cut);
    // Both refusals come before the segment, timer or holder is touched, so a refused start leaves
    // an earlier run as it was.
    const QString program = ProgramPath();
    if (program.isEmpty()) {
        ZAV_LOG(Error) << "no vision tool for variant " << m_variant;
        return false;
    }
    // The device's own texts become the tool's arguments: one that reads as an option or holds a
    // control character could make the tool do something else.
    if (!IsSafeArgument(deviceFile) || !IsSafeArgument(product)) {
        ZAV_LOG(Error) << "vision tool not started: device texts unfit as arguments";
        return false;
    }

    // The same seconds go into the segment key and into the tool's time argument, so the two
    // agree.
    const QString time = QString::number(ZAVClock::Current()->WallNow().toSecsSinceEpoch());
    m_segmentKey = ZAVUavSettings::Text("vision_shm_key") + time;
    m_writer = std::make_shared<MemWriter>(m_segmentKey.toUtf8().constData());
    m_writer->Open();
    SendMessage(kSegmentOpen, 0);
    if (!m_keepAlive.IsActive())
        m_keepAlive.StartRepeating(kKeepAliveMs, [this] { OnKeepAlive(); });

    // The end of the former tool must not reach OnExtraAppFinish any more, where it would start
    // the new holder's program again.
    if (m_holder)
        disconnect(m_holder.get(), nullptr, this, nullptr);
    m_holder = std::make_shared<ExtraAppHolder>(program);
    connect(m_holder.get(), &ExtraAppHolder::externalAppFinished, this, &ZAVVisionApp::OnExtraAppFinish);

    m_arguments = QStringList{ZAVUavSettings::Text("vision_arg_prefix_file") + deviceFile,
                              ZAVUavSettings::Text("vision_arg_prefix_time") + time, product,
                              QStringLiteral("release")};
    StartTool();
    SendMessage(kToolStarted, 0);
    return true;
}

void ZAVVisionApp::StartTool()
{
    m_holder->StartExternalApp(m_arguments, QString(), false);
}

void ZAVVisionApp::Stop()
{
    // The timer goes first, so that no keep-alive follows the stop message, which must be written
    // before the segment closes.
    m_keepAlive.Stop();
    if (m_writer) {
        SendMessage(kStop, 0);
        m_writer->Close();
    }
}

// Byte 0 is the command, byte 1 the low byte of the value, then the serial number in UTF-8. The
// whole block is written each time and the header tells how much counts: a 14-byte serial gives
// length 16, one that does not fit gives 2.
void ZAVVisionApp::SendMessage(int command, int value)
{
    m_lastCommand = command;
    if (!m_writer)
        return;
    std::vector<uint8_t> data(kDataSize, 0);
    data[0] = static_cast<uint8_t>(command);
    data[1] = static_cast<uint8_t>(value);
    uint16_t length = 2;
    const QByteArray sn = m_attribute.sn.toUtf8();
    if (sn.size() < kMaxSerialBytes) {
        std::copy(sn.begin(), sn.end(), data.begin() + 2);
        length = static_cast<uint16_t>(2 + sn.size());
    }
    SharedMemoryHeader header;
    header.length = length;
    m_writer->Write(data.data(), kDataSize, &header);
}

// Repeats the last command with the counter as its value: after kToolStarted and a counter of 6,
// the bytes are 1 and 7.
void ZAVVisionApp::OnKeepAlive()
{
    g_keepAliveCounter = static_cast<uint8_t>(g_keepAliveCounter + 1);
    SendMessage(m_lastCommand, g_keepAliveCounter);
}

void ZAVVisionApp::OnExtraAppFinish(int)
{
    // The tool lives as long as the front end: once the browser has gone it stays ended.
    if (!m_holder || !IsProcessRunning(ZAVUavSettings::Text("vision_browser_process")))
        return;
    ZAV_LOG(Info) << "vision tool ended while the front end runs: started again";
    StartTool();
    SendMessage(kToolStarted, 0);
}
