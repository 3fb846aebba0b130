/*
 * Closes an owned descriptor at most once: release gives it up and leaves -1, which the destructor
 * and the assignment skip.
 */
#include "panelsim/fd.h"

#include <unistd.h>

namespace panelsim {

Fd::~Fd()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

int Fd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace panelsim
