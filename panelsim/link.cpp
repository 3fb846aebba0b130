/*
 * Sets up a listening TCP socket on the loopback address and takes connections from it without
 * waiting. The constructor goes through socket, bind and listen and throws LinkError at the first
 * that fails; after that, accept can be called whenever the descriptor turns readable.
 */
#include "panelsim/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace panelsim {

namespace {

std::string system_error(const std::string& what)
{
    // errno is read here, so this has to be called before another system call can change it.
    return what + ": " + std::strerror(errno);
}

}  // namespace

TcpListener::TcpListener(int port)
{
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) {
        throw LinkError(system_error("cannot make a socket"));
    }
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw LinkError(system_error("cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    if (::listen(fd_.get(), 1) != 0) {
        throw LinkError(system_error("cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
    // Asks for the address actually bound: with port 0 the system picks the number, and port() has
    // to give that one.
    socklen_t size = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
}

std::optional<Fd> TcpListener::accept()
{
    // On Linux the new socket does not take over the listener's flags, so they are asked for
    // again.
    Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
        // The connection may have gone again before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
            return std::nullopt;
        }
        throw LinkError(system_error("cannot accept the connection"));
    }
    int on = 1;  // every byte on its own, as on the wire
    ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

}  // namespace panelsim
