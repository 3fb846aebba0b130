/*
 * Reads a whole file into memory, appends lines to logs and puts a port number into a file,
 * throwing FileError with the file's name and the system's reason when a step fails. Descriptors
 * opened here sit in Fd objects, so a throw closes them. Both ways of writing meet in write_all,
 * which needs a blocking descriptor; open_for_writing hands one over. read_file keeps its
 * descriptor non-blocking and leaves the waiting to its caller's callback.
 */
#include "panelsim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "panelsim/messages.h"

namespace panelsim {

namespace {

[[noreturn]] void fail(const std::string& what, int error)
{
    throw FileError(what + ": " + std::strerror(error));
}

void write_all(int fd, std::string_view text, const std::string& what)
{
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk instead
            // of being tried for ever.
            fail("cannot write " + what, written < 0 ? errno : ENOSPC);
        }
        // A write may take only part: of 10 bytes with 4 taken, the next round writes the other 6.
        text.remove_prefix(std::size_t(written));
    }
}

// Opening a pipe that nobody reads would wait for ever: it fails at once instead.
Fd open_for_writing(const std::string& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    // Only the opening must not wait. Left non-blocking, a full pipe would make write_all fail
    // with EAGAIN instead of waiting for room.
    if (fd) {
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

}  // namespace

Appender Appender::open(const std::string& path, const std::string& what)
{
    Appender appender;
    appender.name_ = what + " " + quote(path);
    appender.owned_ = open_for_writing(path, O_CREAT | O_APPEND);
    if (!appender.owned_) {
        fail("cannot write " + appender.name_, errno);
    }
    struct stat info {};
    if (::fstat(appender.owned_.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        fail("cannot write " + appender.name_, EISDIR);
    }
    return appender;
}

Appender Appender::standard_output()
{
    Appender appender;
    // Borrowed, so that standard output stays open when the Appender goes.
    appender.borrowed_ = STDOUT_FILENO;
    appender.name_ = "standard output";
    return appender;
}

void Appender::line(std::string_view text)
{
    if (fd() >= 0) {
        std::string whole(text);
        whole += '\n';
        write_all(fd(), whole, name_);
    }
}

std::optional<std::string> read_file(const std::string& path, const std::string& what,
                                     std::size_t limit, const WaitToRead& wait)
{
    const std::string name = what + " " + quote(path);
    // Not blocking, a pipe opens without a writer; its end comes once a writer has come
    // and gone, and `wait` hears of it as of the bytes.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        fail("cannot read " + name, errno);
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
        // Read in one piece that is never copied as it grows.
        text.reserve(std::min(std::size_t(info.st_size) + 1, limit));
    }
    char buffer[65536];
    // Reading stops at the limit without looking further, so a result of exactly `limit` bytes may
    // be the start of a longer file.
    while (text.size() < limit) {
        if (!wait(fd.get())) {
            return std::nullopt;
        }
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (got < 0) {
            fail("cannot read " + name, errno);
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, std::size_t(got));
    }
    return text;
}

void write_port_file(const std::string& path, int port)
{
    const std::string what = "the port file " + quote(path);
    const std::string text = std::to_string(port) + "\n";
    struct stat info {};
    // lstat looks at a link itself, so a symbolic link takes the in-place branch and its target is
    // written; a rename would replace the link.
    bool exists = ::lstat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        fail("cannot write " + what, errno);
    }
    if (exists && !S_ISREG(info.st_mode)) {
        Fd fd = open_for_writing(path, O_TRUNC);
        if (!fd) {
            fail("cannot write " + what, errno);
        }
        write_all(fd.get(), text, what);
        return;
    }
    // Kept beside the target because rename cannot cross file systems; the process number keeps
    // the partial files of two runs apart.
    const std::string partial = path + ".part" + std::to_string(::getpid());
    Fd fd = open_for_writing(partial, O_CREAT | O_TRUNC);
    if (!fd) {
        fail("cannot write " + what, errno);
    }
    try {
        write_all(fd.get(), text, what);
    } catch (const FileError&) {
        ::unlink(partial.c_str());
        throw;
    }
    // Released before closing, so that the destructor does not close it again. An error that shows
    // only at the close still stops the rename.
    if (::close(fd.release()) != 0 || ::rename(partial.c_str(), path.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno.
        int error = errno;
        ::unlink(partial.c_str());
        fail("cannot write " + what, error);
    }
}

bool same_file(const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    bool a_exists = ::stat(a.c_str(), &first) == 0;
    bool b_exists = ::stat(b.c_str(), &second) == 0;
    if (a_exists && b_exists) {
        // Devices such as /dev/null may well be given twice.
        return S_ISREG(first.st_mode) && first.st_dev == second.st_dev &&
               first.st_ino == second.st_ino;
    }
    if (a_exists != b_exists) {
        return false;
    }
    // Neither path can be looked up, so their spelling decides: in /tmp, `a/../log` and `./log`
    // both become /tmp/log. Links are not followed here.
    std::error_code a_error, b_error;
    auto a_path = std::filesystem::absolute(a, a_error).lexically_normal();
    auto b_path = std::filesystem::absolute(b, b_error).lexically_normal();
    return !a_error && !b_error && a_path == b_path;
}

}  // namespace panelsim
