// The password file read, its mode checked first.
#include "daemon/panelmqtt/password_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/panelmqtt/bridge.h"
#include "daemon/panelmqtt/program.h"

namespace panelmqtt {
namespace {

// Opens the file once, then checks and reads it through that same descriptor, so the mode checked
// belongs to the file read. A refusal is said and exits, so the caller only gets a line that
// passed, perhaps an empty one.
constexpr std::size_t PASSWORD_MAX = 4096;

}  // namespace

// The first line of the password file, once its mode is checked.
std::string password_read(const std::string& path)
{
    std::string shown = message_escaped(path);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat about {};
    // After a failed open fstat is skipped, which leaves errno as open set it.
    if (fd < 0 || fstat(fd, &about) != 0) {
        say("--password-file " + shown + ": cannot be read: " + strerror(errno));
        _exit(STATUS_PASSWORD_FILE);
    }
    if (!S_ISREG(about.st_mode)) {
        say("--password-file " + shown + ": not a plain file");
        _exit(STATUS_PASSWORD_FILE);
    }
    // Only the read bits count: 0640 is refused, 0600 passes.
    if ((about.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(about.st_mode & 07777));
        say("--password-file " + shown + ": group or others may read it (mode " + mode +
            "): refused; chmod 600 it");
        _exit(STATUS_PASSWORD_FILE);
    }
    std::string text;
    char chunk[512];
    // May overshoot by one chunk, to 4608 bytes at most.
    while (text.size() <= PASSWORD_MAX) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            say("--password-file " + shown + ": cannot be read: " + strerror(errno));
            _exit(STATUS_PASSWORD_FILE);
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    close(fd);
    std::size_t end = text.find('\n');
    // A longer file passes if a newline was found in what was read.
    if (end == std::string::npos && text.size() > PASSWORD_MAX) {
        say("--password-file " + shown + ": its first line is over 4096 bytes");
        _exit(STATUS_PASSWORD_FILE);
    }
    // Without a newline end is npos, the largest size, so the whole text stays.
    text.resize(std::min(end, text.size()));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    return text;
}

}  // namespace panelmqtt
