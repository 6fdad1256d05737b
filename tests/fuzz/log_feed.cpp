// Fuzzes the log viewer's handling of its feed: each input is a run of text frames (split at NUL
// bytes) handed to one window, as its connection would, with a few window actions mixed in so
// that floated and closed pages meet later frames. A frame whose first byte is 0x01 floats the
// tab of the index in its second byte, 0x02 closes it, 0x03 closes every floated window. Pages
// outlive an input; the window is made anew now and then so that memory stays bounded.
#include "ZAVFilterLog.h"
#include "ZAVLogWin.h"

#include <QApplication>
#include <QTabWidget>

#include <cstddef>
#include <cstdint>

namespace {

// Kept to the end of the process, never destroyed at exit after the platform's own statics; what
// they hold stays reachable, so it is not taken for a leak.
QApplication *g_app = nullptr;
ZAVLogWin *g_window = nullptr;
int g_inputs = 0;

void FlushQueued()
{
    // Lines are shown, and closed pages deleted, on later turns of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void CloseFloated()
{
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top != g_window && top->isVisible())
            top->close();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_app = new QApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_window || ++g_inputs % 500 == 0) {
        CloseFloated();
        delete g_window;
        FlushQueued();
        // No feed answers here: the window only ever hears what the fuzzer gives it.
        g_window = new ZAVLogWin(QUrl(QStringLiteral("ws://127.0.0.1:1/log")));
    }
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    for (const QByteArray &frame : input.split('\0')) {
        if (frame.size() == 2 && frame[0] >= 1 && frame[0] <= 3) {
            const int index = static_cast<unsigned char>(frame[1]) % 8;
            if (frame[0] == 1)
                g_window->floatWidget(index);
            else if (frame[0] == 2)
                g_window->TabClose(index);
            else
                CloseFloated();
            continue;
        }
        g_window->OnTextMessage(QString::fromUtf8(frame));
    }
    FlushQueued();
    return 0;
}
