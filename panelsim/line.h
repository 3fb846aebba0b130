// The panel's end of the serial line: a TCP connection from an emulator's null modem on
// the loopback address, or a serial device or pty; and the error of either.
#ifndef PANELSIM_LINE_H
#define PANELSIM_LINE_H

#include <optional>
#include <stdexcept>
#include <string>

#include "panelsim/files.h"

namespace panelsim {

// A line that cannot be opened, set up or listened on; the message names it and says why.
struct LinkError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Listens on 127.0.0.1 only; port 0 takes any free port. The port can be taken again
// at once after a run, while the last connection lingers in TIME_WAIT.
class TcpListener {
public:
    explicit TcpListener(int port);
    int port() const { return port_; }
    // Readable when a connection waits.
    int fd() const { return fd_.get(); }
    // The PC's connection, non-blocking, or nothing if none waits after all.
    std::optional<Fd> accept();

private:
    Fd fd_;
    int port_ = 0;
};

// The serial device or pty the panel sits on with --device. It is held as the Linux
// programs hold theirs, by the same piece (platform/linux/): looked at before it is
// opened (no file, pty master or own terminal), locked for panelsim alone, its settings
// saved, and restored as it was found when this goes: what is queued drained, its
// settings put back, and the exclusive lock cleared. While held, panelsim's side of
// the line is in raw mode at 1200 bit/s 8N1. One at a time: the device piece holds one
// device for the program.
class SerialDevice {
public:
    // Throws LinkError with the device's name and why.
    explicit SerialDevice(const std::string& path);
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Non-blocking.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace panelsim

#endif
