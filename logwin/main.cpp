// ZAVLogWin: the live log viewer the service starts. Ends when its window closes, which it does
// when the service's feed ends.
#include "ZAVLogWin.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    ZAVLogWin window;
    window.show();
    return app.exec();
}
