// paneld's device: opened and set up as every program here holds it
// (platform/linux/device.cpp: locked, exclusive, its settings saved and put back), given
// back when it fails, and waited for with inotify on the folder of its path and of every
// link on the way to it.
#ifndef DAEMON_PANELD_DEVICE_WATCH_H
#define DAEMON_PANELD_DEVICE_WATCH_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace paneld {

class DeviceWatch {
public:
    explicit DeviceWatch(std::string path) : path_(std::move(path)) {}

    // The inotify instance the watches are on.
    void init();
    // Tries the device: true once it is this program's, set up (the watches cleared). At
    // the start, a device that is there but refused ends the program with the refusal's
    // status; one not there yet is waited for.
    bool open(bool at_start);
    // The device failed: said with what, and given back.
    void give_back(const char* what);
    // At the end: given back as it was found, after its last bytes.
    void end();
    // The path names another device than the one that failed (a link pointed elsewhere
    // before the folders were watched).
    bool moved() const;

    void watches_set();
    void watches_clear();
    // Reads what inotify has to say; the loop then looks again.
    void events_drain();

    int fd() const { return fd_; }
    int inotify_fd() const { return inotify_; }
    // Counts the opens: a descriptor's number comes again.
    uint64_t opened() const { return opened_; }
    const std::string& path() const { return path_; }

private:
    void setup();
    void watch_folder_of(const std::string& path);

    std::string path_;
    int inotify_ = -1;
    std::vector<int> watches_;
    int fd_ = -1;
    uint64_t opened_ = 0;
    dev_t number_ = 0;
    int last_refusal_ = 0;
};

}  // namespace paneld

#endif
