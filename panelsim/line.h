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
// the line is in raw mode at the line's rate, 8N1. One at a time: the device piece
// holds one device for the program.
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

// With --pty: a line of panelsim's own, standing in for a USB serial adapter that can be
// pulled out and put back. Plugged in, it is a pty: panelsim has its master, and the
// PC's end, the pty's slave, is reached through a symbolic link (the stable name a
// hot-plug manager gives an adapter), made or replaced with a new link renamed over it,
// so that whoever looks at the name never finds it missing. panelsim keeps a
// descriptor of the slave too, so that a PC that closes its end and opens it again
// finds the line as a real adapter's: the panel's end never sees it. Pulled out, the
// pty is closed whole (the PC's end is hung up, and its device node goes) and the
// link is left pointing at the node that went; put back, a new pty is made and the
// link renamed over to it. The PC's end is set raw at the line's rate, 8N1, before the
// link names it. The link is removed at the end if it still names this run's pty.
class PtyAdapter {
public:
    // Plugged in. Throws LinkError: no pty, or a link that cannot be made (a file that
    // is no symbolic link is never replaced).
    explicit PtyAdapter(std::string link);
    ~PtyAdapter();
    PtyAdapter(const PtyAdapter&) = delete;
    PtyAdapter& operator=(const PtyAdapter&) = delete;

    // The panel's end, non-blocking; -1 while the adapter is out.
    int fd() const { return master_.get(); }
    bool plugged_in() const { return bool(master_); }
    // The PC's end, as the link names it: "/dev/pts/3".
    const std::string& device() const { return device_; }
    const std::string& link() const { return link_; }

    void pull_out();
    // Throws LinkError.
    void put_back();

private:
    std::string link_;
    std::string device_;
    Fd master_;
    Fd slave_;
};

}  // namespace panelsim

#endif
