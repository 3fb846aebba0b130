// panelsim: plays the panel's side of the protocol over TCP on the loopback address
// (for an emulator's null modem) or over a serial device, with a terminal view or a
// script, and logs every byte and frame.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <optional>

#include "panelsim/files.h"
#include "panelsim/line.h"
#include "panelsim/messages.h"
#include "panelsim/options.h"
#include "panelsim/run.h"
#include "panelsim/session.h"

namespace {

using namespace panelsim;

// With one of 0, 1 or 2 closed, the next file or socket would take its number and
// receive what is meant for standard output.
void keep_standard_files_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened != fd && opened >= 0) {
                ::close(opened);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_files_open();
    std::setlocale(LC_ALL, "");
    std::optional<Options> options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& e) {
        say(std::string(e.what()) + " (see --help)");
        return STATUS_USAGE;
    }
    if (!options) {
        return STATUS_OK;
    }
    Clock clock;
    StopSignals signals;
    Outcome outcome;
    try {
        outcome = run_panel(*options, clock, signals);
    } catch (const LinkError& e) {
        outcome = {STATUS_LINK, e.what()};
    } catch (const FileError& e) {
        outcome = {STATUS_FILE, e.what()};
    }
    if (!outcome.message.empty()) {
        say(outcome.message);
    }
    if (outcome.status < 0) {
        // Ended as the signal would have ended it, for the shell and whoever waits.
        int signal = -outcome.status;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return 128 + signal;
    }
    return outcome.status;
}
