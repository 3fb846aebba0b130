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
    // Tries the device: true once it is this program's, set up. Its path stays watched
    // while it is held, so that a link that moves is followed. At the start, a device that
    // is there but refused is said and refused_at_start() has the refusal's status, for
    // the caller to end with once it has given back the rest; one not there yet is waited
    // for.
    bool open(bool at_start);
    int refused_at_start() const { return refused_at_start_; }
    // The device failed: said with what, and given back.
    void give_back(const char* what);
    // The device never answered its readying: given back (it may be another program's,
    // a pty that took a gone one's name), said once until a panel answers again.
    void let_go(const std::string& again);
    void answered() { let_go_said_ = false; }
    // At the end: given back as it was found, after its last bytes.
    void end();
    // The path names another device than the one held or the one that failed (a link
    // pointed elsewhere).
    bool moved() const;

    // The folders of the path and of every link on the way to it watched, and only those:
    // one watched already keeps its watch.
    void watches_set();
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
    int refused_at_start_ = 0;
    bool let_go_said_ = false;
};

}  // namespace paneld

#endif
