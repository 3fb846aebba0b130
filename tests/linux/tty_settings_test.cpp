// The Linux programs' one line setup, on a pty left in a cooked state with flow control,
// parity, two stop bits and another speed: every one of them undone, the line's rate and
// 8N1 set; and a descriptor that is no tty refused with the system's reason, not ended on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/tty_settings.h"

namespace {

TEST(TtySettings, SetsAPtyRawAtTheLineRate8N1WithoutFlowControl)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios line{};
    ASSERT_EQ(::tcgetattr(slave, &line), 0);
    line.c_iflag |= IXON | IXOFF | IXANY | ICRNL;
    line.c_oflag |= OPOST;
    line.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    line.c_cflag = (line.c_cflag & ~tcflag_t(CSIZE | CLOCAL | CREAD)) | CS7 | CSTOPB | PARENB |
                   CRTSCTS;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 5;
    ::cfsetispeed(&line, B9600);
    ::cfsetospeed(&line, B9600);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &line), 0);

    EXPECT_EQ(tty_set_line(slave), 0);
    ASSERT_EQ(::tcgetattr(slave, &line), 0);
    EXPECT_EQ(::cfgetispeed(&line), speed_t(B1200));
    EXPECT_EQ(::cfgetospeed(&line), speed_t(B1200));
    EXPECT_EQ(line.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CLOCAL | CREAD),
              tcflag_t(CS8 | CLOCAL | CREAD));
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_cc[VMIN], 0);
    EXPECT_EQ(line.c_cc[VTIME], 0);
    ::close(slave);
    ::close(master);
}

TEST(TtySettings, GivesTheReasonForWhatIsNoTty)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(tty_set_line(ends[0]), ENOTTY);
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(tty_set_line(-1), EBADF);
}

}  // namespace
