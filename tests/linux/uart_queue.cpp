// A serial driver's transmit queue, for a program run on a pty: loaded before the C
// library (LD_PRELOAD), it holds what the program writes to one device and lets it out
// at a set pace, as a UART's driver does, where a pty takes every byte at once. So the
// program's drain at its end meets a queue that TIOCOUTQ counts, tcdrain waits for and
// tcflush drops, as on a real adapter; every byte it drops is logged, so that a case
// sees which way out drained and which dropped.
//
//   UART_QUEUE_DEVICE    the device (a pty's far end) whose writes are queued
//   UART_QUEUE_INTERVAL  microseconds between two bytes leaving the queue
//   UART_QUEUE_LOG       a file where each drop appends "dropped N"
//   UART_QUEUE_ROOM      the bytes it holds at most (default 65536): a full queue takes
//                        no more (EAGAIN, and ppoll does not report POLLOUT for it)
//
// Only the program's own calls of write, ioctl(TIOCOUTQ), tcflush, tcdrain, ppoll and
// close on that device are taken; the C library's calls inside itself are not. The queue is one
// writer (the program) and one reader (the thread that lets the bytes out), and a drop is
// a request the reader carries out, so that a signal handler may ask for the count, a
// drop or a drain at any moment.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t QUEUE_SIZE = 1 << 16;
constexpr long DRAIN_WAIT_US = 30'000'000;  // a driver's closing wait

unsigned char queue[QUEUE_SIZE];
std::atomic<size_t> head{0};        // bytes the program has queued, ever
std::atomic<size_t> tail{0};        // bytes let out or dropped, ever
std::atomic<size_t> drop_to{0};     // a drop asked for: up to here
std::atomic<int> device_fd{-1};     // the device's descriptor once written to
std::atomic<bool> closing{false};
std::atomic<bool> reader_done{false};
std::atomic<bool> started{false};

dev_t device_number()
{
    static dev_t number = [] {
        const char* path = getenv("UART_QUEUE_DEVICE");
        struct stat found;
        return path != nullptr && stat(path, &found) == 0 ? found.st_rdev : dev_t(-1);
    }();
    return number;
}

bool is_device(int fd)
{
    struct stat found;
    return fd >= 0 && fstat(fd, &found) == 0 && S_ISCHR(found.st_mode) &&
           found.st_rdev == device_number();
}

void sleep_us(long us)
{
    timespec wait = {us / 1'000'000, (us % 1'000'000) * 1000};
    nanosleep(&wait, nullptr);
}

size_t room_most()
{
    static size_t most = [] {
        const char* text = getenv("UART_QUEUE_ROOM");
        size_t given = text != nullptr ? size_t(atol(text)) : QUEUE_SIZE;
        return given > 0 && given <= QUEUE_SIZE ? given : QUEUE_SIZE;
    }();
    return most;
}

long interval_us()
{
    const char* text = getenv("UART_QUEUE_INTERVAL");
    return text != nullptr ? atol(text) : 8333;
}

void log_drop(size_t count)
{
    const char* path = getenv("UART_QUEUE_LOG");
    if (path == nullptr || count == 0) {
        return;
    }
    int log = int(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, 0644));
    if (log >= 0) {
        char line[64];
        int length = snprintf(line, sizeof line, "dropped %zu\n", count);
        syscall(SYS_write, log, line, size_t(length));
        syscall(SYS_close, log);
    }
}

size_t queued()
{
    size_t from = tail.load();
    size_t dropped = drop_to.load();
    size_t to = head.load();
    if (dropped > from) {
        from = dropped;
    }
    return to > from ? to - from : 0;
}

void* let_out(void*)
{
    long interval = interval_us();
    for (;;) {
        size_t at = tail.load();
        size_t dropped = drop_to.load();
        if (dropped > at) {
            tail.store(dropped);
            continue;
        }
        if (at == head.load()) {
            if (closing.load()) {
                break;
            }
            sleep_us(1000);
            continue;
        }
        sleep_us(interval);
        if (drop_to.load() > at) {
            continue;
        }
        unsigned char byte = queue[at % QUEUE_SIZE];
        syscall(SYS_write, device_fd.load(), &byte, 1);
        tail.store(at + 1);
    }
    reader_done.store(true);
    return nullptr;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void drop_queue()
{
    size_t count = queued();
    drop_to.store(head.load());
    log_drop(count);
}

void wait_empty()
{
    for (long waited = 0; queued() > 0 && waited < DRAIN_WAIT_US; waited += 1000) {
        sleep_us(1000);
    }
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size)
{
    if (!is_device(fd)) {
        return syscall(SYS_write, fd, data, size);
    }
    if (!started.exchange(true)) {
        device_fd.store(fd);
        pthread_t thread;
        pthread_create(&thread, nullptr, let_out, nullptr);
        pthread_detach(thread);
    }
    size_t room = room_most() - queued();
    if (room == 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t taken = size < room ? size : room;
    size_t at = head.load();
    for (size_t i = 0; i < taken; ++i) {
        queue[(at + i) % QUEUE_SIZE] = static_cast<const unsigned char*>(data)[i];
    }
    head.store(at + taken);
    return ssize_t(taken);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (request == TIOCOUTQ && is_device(fd)) {
        *static_cast<int*>(argument) = int(queued());
        return 0;
    }
    return int(syscall(SYS_ioctl, fd, request, argument));
}

int tcflush(int fd, int which)
{
    if ((which == TCOFLUSH || which == TCIOFLUSH) && is_device(fd)) {
        drop_queue();
    }
    return next<int (*)(int, int)>("tcflush")(fd, which);
}

int tcdrain(int fd)
{
    if (is_device(fd)) {
        wait_empty();
    }
    return next<int (*)(int)>("tcdrain")(fd);
}

// A full queue is not ready for writing: the wait for it looks again a millisecond later
// (a caller that waits on its own clock takes the early return for nothing yet).
int ppoll(pollfd* fds, nfds_t count, const timespec* limit, const sigset_t* mask)
{
    auto real = next<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    pollfd* full = nullptr;
    for (nfds_t i = 0; i < count; ++i) {
        if ((fds[i].events & POLLOUT) && queued() >= room_most() && is_device(fds[i].fd)) {
            full = &fds[i];
        }
    }
    if (full == nullptr) {
        return real(fds, count, limit, mask);
    }
    constexpr timespec LOOK_AGAIN = {0, 1'000'000};
    bool sooner = limit == nullptr || limit->tv_sec > 0 || limit->tv_nsec > LOOK_AGAIN.tv_nsec;
    short asked = full->events;
    full->events = short(asked & ~POLLOUT);
    int ready = real(fds, count, sooner ? &LOOK_AGAIN : limit, mask);
    full->events = asked;
    return ready;
}

int close(int fd)
{
    if (started.load() && fd == device_fd.load() && is_device(fd)) {
        // What is still queued goes first, as a driver's closing wait lets it, then the
        // reader stops before the descriptor does.
        wait_empty();
        drop_queue();
        closing.store(true);
        while (!reader_done.load()) {
            sleep_us(1000);
        }
        device_fd.store(-1);
    }
    return int(syscall(SYS_close, fd));
}
}
