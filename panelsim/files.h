// The files panelsim reads and writes besides the line: the script, the logs it
// appends to, the port file; and the descriptor that every file, socket and pipe of
// its own is held by.
#ifndef PANELSIM_FILES_H
#define PANELSIM_FILES_H

#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace panelsim {

// A file descriptor that is closed with its owner.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    void close()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

// A file that cannot be read or written; the message names it and says why.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lines appended to a file, or to standard output as it was handed over (a shell's
// `>>` keeps its contents, and `2>&1` shares its place with the messages).
class Appender {
public:
    Appender() = default;  // writes nowhere
    static Appender open(const std::string& path, const std::string& what);
    static Appender standard_output();

    explicit operator bool() const { return fd() >= 0; }
    // The line and its line feed, in one write where the system allows.
    void line(std::string_view text);

private:
    int fd() const { return owned_ ? owned_.get() : borrowed_; }

    Fd owned_;
    int borrowed_ = -1;
    std::string name_;  // for messages: "the log run.jsonl"
};

// Waits until the file may be read (true), or gives up (false).
using WaitToRead = std::function<bool(int fd)>;

// At most `limit` bytes of the file, read until its end. A file that has nothing yet
// (a pipe that nobody writes, a terminal) is waited for by `wait` before each read,
// opened too without waiting for a writer; nothing when `wait` gave up.
std::optional<std::string> read_file(const std::string& path, const std::string& what,
                                     std::size_t limit, const WaitToRead& wait);

// Replaces the file with one line holding the port, so that whoever waits for it never
// reads half a number; a device or pipe is written in place.
void write_port_file(const std::string& path, int port);

// True when the two paths name one file (or would, once made).
bool same_file(const std::string& a, const std::string& b);

}  // namespace panelsim

#endif
