// The simulated PC that stands in for DOS and the hardware in host tests: virtual
// time, the 8250 at one base address, the serial line to a panel model, the DOS
// time of day, a keyboard and a console. The platform operations of the programs
// (platform/platform.h) act on the SimPc that is alive; only one may be at a time.
#ifndef SIM_PC_SIM_PC_H
#define SIM_PC_SIM_PC_H

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "panel_model/panel_model.h"
#include "sim_pc/uart8250.h"
#include "sim_pc/virtual_time.h"

namespace sim {

// program_exit unwinds to the caller of the program with this.
struct ProgramExit {
    int status;
};

// The program would wait for ever, or ran past the time limit.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every reading that a scripted clock was given has been taken.
struct ClockScriptEnded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunResult {
    int status;
    bool by_program_exit;  // else program_main returned
};

class SimPc {
public:
    explicit SimPc(std::uint16_t uart_base);
    ~SimPc();
    SimPc(const SimPc&) = delete;
    SimPc& operator=(const SimPc&) = delete;

    static SimPc& current();

    // The panel at the far end of the line; none means nothing is connected.
    void connect(PanelModel& panel) { panel_ = &panel; }

    // Keys typed at given times; an extended key is 0x00 and then its second code.
    void type_key(Nanos at, std::uint8_t code);
    void type_extended_key(Nanos at, std::uint8_t second_code);

    // The time of day's hundredths field is derived from the 18.2 Hz tick, as DOS does,
    // unless a test gives the exact readings, one per call.
    void script_clock(std::vector<std::uint8_t> readings);


    // Runs program_main with args (entry 0 is the program's path).
    RunResult run(const std::vector<std::string>& args);

    Nanos now() const { return now_; }
    // Lets virtual time pass without the program doing anything.
    void advance(Nanos by);

    Uart8250& uart() { return uart_; }
    const Uart8250& uart() const { return uart_; }
    const std::string& console() const { return console_; }
    const std::vector<SentByte>& sent() const { return sent_; }
    Bytes sent_bytes() const;
    int clock_reads() const { return clock_reads_; }
    int key_reads() const { return key_reads_; }
    // When the program asked whether a key was waiting: one a pass of the monitor's loop.
    const std::vector<Nanos>& key_checks() const { return key_checks_; }
    std::size_t keys_left() const { return keys_.size(); }
    // Everything the program did that the driver must never do.
    std::vector<std::string> violations() const;

    // The platform operations.
    std::uint8_t port_read(std::uint16_t port);
    void port_write(std::uint16_t port, std::uint8_t value);
    std::uint8_t clock_hundredths();
    bool key_waiting();
    std::uint8_t key_read();
    void console_print(const char* text);
    [[noreturn]] void program_exit(int status);

private:
    struct Key {
        Nanos at;
        std::uint8_t code;
    };

    void spend(Nanos cost);
    void flag_outside(std::uint16_t port, bool write);
    void run_events_until(Nanos target);

    Uart8250 uart_;
    PanelModel* panel_ = nullptr;
    Nanos now_ = 0;
    static constexpr Nanos TIME_LIMIT = 600 * NANOS_PER_SECOND;

    // The line from the panel: the character on it and when it is received whole.
    std::optional<std::uint8_t> receiving_;
    Nanos receive_done_ = 0;

    bool clock_scripted_ = false;
    std::deque<std::uint8_t> clock_script_;
    int clock_reads_ = 0;

    std::deque<Key> keys_;
    int key_reads_ = 0;
    std::vector<Nanos> key_checks_;

    std::string console_;
    std::vector<SentByte> sent_;
    // Port accesses outside the UART and bytes at other line settings than the panel's.
    std::vector<std::string> faults_;
};

}  // namespace sim

#endif
