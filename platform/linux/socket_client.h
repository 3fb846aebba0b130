// panelctl's other way to the panel: a client of paneld's socket (socket_client.cpp).
#ifndef PLATFORM_LINUX_SOCKET_CLIENT_H
#define PLATFORM_LINUX_SOCKET_CLIENT_H

// True when the arguments ask for the socket (--socket PATH before any "--") and not
// for --help or --version, which the core answers.
bool socket_client_wanted(int argc, char** argv);
// Takes the socket client's options (--socket, --follow), runs it and ends the process
// with its status: the statuses panelctl gives for a device, for the socket.
[[noreturn]] void socket_client_start(int argc, char** argv);

#endif
