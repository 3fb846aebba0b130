// panelsim's --device over a pty: held for panelsim alone at the line's pace while it
// runs, given back as it was found, and what is no serial device for it refused
// untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "panelsim/line.h"
#include "tests/named_case.h"

namespace {

using panelsim::Fd;
using panelsim::SerialDevice;

// A pty pair; the test keeps the far end (the master) and one descriptor of the
// device, to look at the device as another program sees it.
struct Pty {
    Fd master;
    Fd device;
    std::string path;

    // The device side can be opened only after grantpt and unlockpt. ASSERT macros cannot be used
    // in a constructor, so a failure is recorded and the constructor returns with path empty.
    Pty()
    {
        master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
            ADD_FAILURE() << "no pty";
            return;
        }
        // ptsname returns a buffer that a later call may overwrite; the string keeps a copy.
        path = ::ptsname(master.get());
        device = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_TRUE(device);
    }

    // Exclusive use is a state of the terminal, not of one descriptor, so the test's own
    // descriptor shows what SerialDevice has set.
    bool held() const
    {
        int held = -1;
        EXPECT_EQ(::ioctl(device.get(), TIOCGEXCL, &held), 0);
        return held != 0;
    }

    termios settings() const
    {
        termios now{};
        EXPECT_EQ(::tcgetattr(device.get(), &now), 0);
        return now;
    }
};

// Compares field by field, since a termios may hold padding. The control characters are compared
// as strings of NCCS bytes, zeros included.
void expect_same(const termios& now, const termios& found)
{
    EXPECT_EQ(now.c_iflag, found.c_iflag);
    EXPECT_EQ(now.c_oflag, found.c_oflag);
    EXPECT_EQ(now.c_cflag, found.c_cflag);
    EXPECT_EQ(now.c_lflag, found.c_lflag);
    EXPECT_EQ(::cfgetispeed(&now), ::cfgetispeed(&found));
    EXPECT_EQ(::cfgetospeed(&now), ::cfgetospeed(&found));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(now.c_cc), NCCS),
              std::string(reinterpret_cast<const char*>(found.c_cc), NCCS));
}

TEST(PanelsimDevice, HeldAloneAtTheLinesPaceAndGivenBackAsFound)
{
    // Opened before SerialDevice, because a terminal in exclusive use refuses further opens by
    // ordinary programs.
    Pty pty;
    const termios found = pty.settings();
    ASSERT_FALSE(pty.held());
    {
        SerialDevice device(pty.path);
        EXPECT_TRUE(pty.held());
        const termios line = pty.settings();
        EXPECT_EQ(::cfgetospeed(&line), speed_t(B1200));
        EXPECT_EQ(::cfgetispeed(&line), speed_t(B1200));
        // Of the masked bits only CS8 may be left: eight data bits, no parity, one stop bit, no
        // RTS/CTS flow control.
        EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
        // Protocol bytes can have any value. ICANON would hold them back until a line end, and
        // ISIG could take a 0x03 for an interrupt.
        EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
        // IXON would swallow 0x11 and 0x13, and ICRNL would turn 0x0D into 0x0A.
        EXPECT_EQ(line.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_NE(::fcntl(device.fd(), F_GETFL) & O_NONBLOCK, 0);
        // What panelsim sends last reaches the far end.
        ASSERT_EQ(::write(device.fd(), "\x53", 1), 1);
    }
    // Another program can take the device again, as it was before panelsim.
    EXPECT_FALSE(pty.held());
    expect_same(pty.settings(), found);
    char byte = 0;
    // The byte was written just before SerialDevice was destroyed, so closing must not discard
    // output still on its way.
    EXPECT_EQ(::read(pty.master.get(), &byte, 1), 1);
    EXPECT_EQ(byte, '\x53');
}

enum class Given { File, NoSuchPath, PtyMaster, PtyHeldByAnother };

struct RefusedCase : NamedCase {
    Given given;
    // The end of the error message, after the path and a colon.
    const char* reason;
};

class PanelsimDeviceRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(PanelsimDeviceRefused, NamesItAndLeavesItAsItWas)
{
    const RefusedCase& c = GetParam();
    Pty pty;
    // The process id keeps test processes running side by side from sharing the file.
    const std::string file =
        (std::filesystem::temp_directory_path() / ("panelsim_device_" + std::to_string(::getpid())))
            .string();
    std::string path;
    switch (c.given) {
    case Given::File:
        std::fclose(std::fopen(file.c_str(), "w"));
        path = file;
        break;
    // The file is not created in this case, so the path leads nowhere.
    case Given::NoSuchPath: path = file + "/none"; break;
    // Opening this path makes a new master, unrelated to the pair in pty.
    case Given::PtyMaster: path = "/dev/ptmx"; break;
    case Given::PtyHeldByAnother:
        // The test plays the other program by taking exclusive use through its own descriptor.
        ASSERT_EQ(::ioctl(pty.device.get(), TIOCEXCL), 0);
        path = pty.path;
        break;
    }
    // Taken after the switch, so that in the held case held is true and the refusal must leave it
    // so.
    const termios found = pty.settings();
    const bool held = pty.held();
    try {
        SerialDevice device(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const panelsim::LinkError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open '" + path + "': " + c.reason);
    }
    EXPECT_EQ(pty.held(), held);
    expect_same(pty.settings(), found);
    // Does nothing, and reports no error, in the cases that made no file.
    std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, PanelsimDeviceRefused,
    ::testing::Values(RefusedCase{{"AFile"}, Given::File, "not a serial device"},
                      RefusedCase{{"NoSuchPath"}, Given::NoSuchPath, "no such device"},
                      RefusedCase{{"APtyMaster"}, Given::PtyMaster,
                                  "a pty master, not a serial device"},
                      RefusedCase{{"APtyHeldByAnother"}, Given::PtyHeldByAnother,
                                  "in use by another program"}),
    by_name);

}  // namespace
