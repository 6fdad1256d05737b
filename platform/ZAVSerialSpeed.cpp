// Arbitrary line speeds through the kernel's termios2 (BOTHER). Kept apart from ZAVSerialPort.cpp
// because the kernel's termios definitions clash with the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...);

int ZAVSerialSetCustomSpeed(int fd, int baud)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) < 0)
        return errno;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &t) < 0)
        return errno;
    return 0;
}
