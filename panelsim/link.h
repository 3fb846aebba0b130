// The panel's end of the serial line as a TCP connection from an emulator's null modem,
// on the loopback address (a serial device or pty: device.h); and the error of either.
#ifndef PANELSIM_LINK_H
#define PANELSIM_LINK_H

#include <optional>
#include <stdexcept>
#include <string>

#include "panelsim/fd.h"

namespace panelsim {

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

}  // namespace panelsim

#endif
