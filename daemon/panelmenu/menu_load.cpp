// The menu file taken from its path.
#include "daemon/panelmenu/menu_load.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "daemon/common/words.h"

namespace panelmenu {
namespace {

// Opens a menu file, judges it, reads it whole and hands the text to menu_parse. The judging is
// done with fstat on the descriptor that is then read, so a path that is replaced meanwhile cannot
// swap the file between check and read. Each failure leaves its reason in the message, begins it
// with the escaped path, and returns nullptr with the descriptor closed.
constexpr std::size_t READ_CHUNK = 4096;
constexpr char ROOTS_ALONE[] = ": run as root, the menu must be root's alone";

// Drops the file type bits and keeps the permissions: 0100664 gives "0664".
std::string mode_text(mode_t mode)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

}  // namespace

std::string menu_file_refusal(const struct stat& about, uid_t reader)
{
    if (!S_ISREG(about.st_mode)) {
        return "cannot be read: not a plain file";
    }
    if (about.st_size > MENU_FILE_MAX) {
        return "cannot be read: over 1 MiB, more than a menu holds";
    }
    // Owner and mode matter only to a reader who is root; for others the checks end here.
    if (reader != 0) {
        return "";
    }
    if (about.st_uid != 0) {
        return "owned by uid " + std::to_string(about.st_uid) + ", not root" + ROOTS_ALONE;
    }
    // Mode 0664 has the group's write bit 0020 and is refused; 0644 has neither bit and passes.
    if ((about.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "mode " + mode_text(about.st_mode) + " lets others than root write it" +
               ROOTS_ALONE;
    }
    return "";
}

std::unique_ptr<Menu> menu_load(const std::string& path, uid_t reader, std::string& message)
{
    std::string shown = message_escaped(path);
    // Without waiting: a FIFO with no writer would hold the open, and it is refused.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        message = shown + ": cannot be read: " + strerror(errno);
        return nullptr;
    }
    struct stat about {};
    if (fstat(fd, &about) != 0) {
        message = shown + ": cannot be read: " + strerror(errno);
        close(fd);
        return nullptr;
    }
    std::string refusal = menu_file_refusal(about, reader);
    if (!refusal.empty()) {
        message = shown + ": " + refusal;
        close(fd);
        return nullptr;
    }
    // Only the open needed it. The file is known to be a plain one by now, and is read in the
    // ordinary way.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::string text;
    char chunk[READ_CHUNK];
    while (true) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            message = shown + ": cannot be read: " + strerror(errno);
            close(fd);
            return nullptr;
        }
        if (got == 0 || int64_t(text.size()) + got > MENU_FILE_MAX) {
            break;
        }
        text.append(chunk, std::size_t(got));
    }
    close(fd);
    MenuError error;
    auto menu = menu_parse(text, error);
    if (!menu) {
        // Appended piece by piece: g++ 12 at -O3 takes a literal put before a string for
        // an overlapping copy (-Wrestrict), and stops the build.
        message = shown;
        if (error.line > 0) {
            message += ':';
            message += std::to_string(error.line);
            message += ':';
            message += std::to_string(error.column);
        }
        message += ": ";
        message += error.why;
    }
    return menu;
}

}  // namespace panelmenu
