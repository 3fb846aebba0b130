// The serial device or pty the panel sits on with --device. It is held as the Linux
// programs hold theirs, by the same piece (platform/linux/): looked at before it is
// opened (no file, pty master or own terminal), taken for panelsim alone, its settings
// saved, and given back as it was found when this goes: what is queued drained, its
// settings put back, and the exclusive hold cleared. While held, panelsim's side of
// the line is raw at 1200 bit/s 8N1.
#ifndef PANELSIM_DEVICE_H
#define PANELSIM_DEVICE_H

#include <string>

namespace panelsim {

// One at a time: the device piece holds one device for the program.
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
