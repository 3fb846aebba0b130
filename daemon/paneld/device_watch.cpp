#include "daemon/paneld/device_watch.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/common/words.h"
#include "daemon/paneld/options.h"
#include "platform/linux/linux.h"
#include "platform/linux/tty_settings.h"
#include "serial/serial.h"

namespace paneld {

namespace {

constexpr uint32_t WATCH_EVENTS =
    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// The folder a path names its file in, with its last slash ("." for a bare name).
std::string folder_part(const std::string& path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

void DeviceWatch::init()
{
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// Tries the device: true once it is this program's. At the start, a device that is there
// but refused ends the program with the refusal's status; one not there yet is waited for.
bool DeviceWatch::open(bool at_start)
{
    char reason[400];
    sigset_t all, was;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &was);
    int status = device_open(path_.c_str(), reason, sizeof reason);
    sigprocmask(SIG_SETMASK, &was, nullptr);
    if (status != 0) {
        // A device refused once opened (in use, say) was closed again: an event of this
        // program's own in its folder, no change to wait for.
        events_drain();
        if (at_start && status != STATUS_NO_DEVICE) {
            say(message_escaped(path_) + ": " + reason);
            refused_at_start_ = status;
            return false;
        }
        if (status != last_refusal_) {
            say(message_escaped(path_) + ": " + reason + "; waiting for it");
            last_refusal_ = status;
        }
        return false;
    }
    last_refusal_ = 0;
    fd_ = device_descriptor();
    ++opened_;
    struct stat opened;
    number_ = fstat(fd_, &opened) == 0 ? opened.st_rdev : 0;
    setup();
    if (fd_ < 0) {
        return false;
    }
    return true;
}

void DeviceWatch::setup()
{
    // The Linux programs' own setup: the line's rate, 8N1, raw, no flow control, no wait
    // for the modem lines.
    if (int error = tty_set_line(fd_); error != 0) {
        say(message_escaped(path_) + ": cannot set " + SERIAL_LINE_TEXT + ": " +
            strerror(error));
        device_restore(false);
        fd_ = -1;
        return;
    }
    // What waited from before is no answer to anything of ours.
    tcflush(fd_, TCIFLUSH);
}

void DeviceWatch::give_back(const char* what)
{
    say(message_escaped(path_) + ": " + what + "; waiting for it to come back");
    device_restore(false);
    fd_ = -1;
    // The loss said it waits: that the path names nothing now is no news.
    last_refusal_ = STATUS_NO_DEVICE;
    // The close is an event in the device's folder: this program's own, no change.
    events_drain();
}

void DeviceWatch::let_go(const std::string& again)
{
    if (!let_go_said_) {
        say(message_escaped(path_) + ": nothing answers there; given back, tried again " +
            again);
        let_go_said_ = true;
    }
    device_restore(false);
    fd_ = -1;
    last_refusal_ = 0;
    events_drain();
}

void DeviceWatch::end()
{
    if (fd_ >= 0) {
        device_restore(true);
        fd_ = -1;
    }
}

bool DeviceWatch::moved() const
{
    struct stat now;
    return stat(path_.c_str(), &now) == 0 && now.st_rdev != number_;
}

void DeviceWatch::events_drain()
{
    alignas(inotify_event) char events[4096];
    while (read(inotify_, events, sizeof events) > 0) {
    }
}

void DeviceWatch::watch_folder_of(const std::string& path)
{
    std::string folder = folder_part(path);
    // A folder that is not there yet (udev's /dev/serial/by-id/ with no adapter) is
    // waited for in the nearest one that is.
    for (;;) {
        int watch = inotify_add_watch(inotify_, folder.c_str(), WATCH_EVENTS | IN_ONLYDIR);
        if (watch >= 0) {
            // The same folder twice (a link beside its target) is one watch.
            if (std::find(watches_.begin(), watches_.end(), watch) == watches_.end()) {
                watches_.push_back(watch);
            }
            return;
        }
        if (folder == "/" || folder == "." || folder.empty()) {
            return;
        }
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        folder = folder_part(folder);
    }
}

void DeviceWatch::watches_set()
{
    // A watch removed is an event of its own (IN_IGNORED), which would set the watches
    // again, and so on without end: those watched already are kept, the others go.
    std::vector<int> before;
    before.swap(watches_);
    // The path's folder, and the folder of every link on the way to the device.
    std::string path = path_;
    watch_folder_of(path);
    for (int links = 0; links < 8; ++links) {
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            break;
        }
        std::string next(target, std::size_t(length));
        if (next[0] != '/') {
            next = path.substr(0, path.find_last_of('/') + 1) + next;
        }
        path = next;
        watch_folder_of(path);
    }
    for (int watch : before) {
        if (std::find(watches_.begin(), watches_.end(), watch) == watches_.end()) {
            inotify_rm_watch(inotify_, watch);
        }
    }
}

}  // namespace paneld
