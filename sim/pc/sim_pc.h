// The simulated PC that stands in for DOS and the hardware in host tests: virtual
// time, the 8250 at one base address, the serial line to whatever sits at its far
// end, the DOS time of day, a keyboard and a console. The platform operations of the
// programs (platform/platform.h) act on the SimPc that is alive; only one may be at a
// time.
//
// At event speed (the default) a program that polls while nothing can change (LSR
// with no byte due, the clock inside one tick, the keyboard with no key due) has its
// polls charged, in time and in the logs, without making them one by one: once the
// same calls from the same places in the program have come back three times with the
// same answers, the loop is taken to go on so until an answer would change. The
// programs' loops count nothing, so that holds for them, but for the monitor's loop
// while it takes bytes from its receive queue: it checks the keyboard between them and
// makes no other call, so key checks alone are never taken for idling. Stepping pace
// makes every call and is kept to prove it.
#ifndef SIM_PC_SIM_PC_H
#define SIM_PC_SIM_PC_H

#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/line/line_end.h"
#include "sim/line/timing.h"
#include "sim/pc/dos_clock.h"
#include "sim/pc/idle_polls.h"
#include "sim/pc/runs.h"
#include "sim/pc/uart8250.h"

namespace sim {

// What one platform call costs the running program, so busy loops move time on.
constexpr Nanos PORT_ACCESS_NANOS = 1 * NANOS_PER_MICRO;  // an ISA in or out
constexpr Nanos DOS_CALL_NANOS = 20 * NANOS_PER_MICRO;    // one int 21h service

// program_exit unwinds to the caller of the program with this.
struct ProgramExit {
    int status;
};

// The program would wait for ever, or ran past the time limit.
struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunResult {
    int status;
    bool by_program_exit;  // else program_main returned
    // When the main flow ended: program_main returned (the wait for the transmitter
    // follows) or called program_exit.
    Nanos main_ended = 0;
    bool operator==(const RunResult&) const = default;
};

enum class Pace {
    EventSpeed,  // idle polls charged in one go
    Stepping,    // every poll made, one after the other
};

class SimPc {
public:
    explicit SimPc(std::uint16_t uart_base, Pace pace = Pace::EventSpeed);
    ~SimPc();
    SimPc(const SimPc&) = delete;
    SimPc& operator=(const SimPc&) = delete;

    static SimPc& current();

    // The far end of the line; none means nothing is connected.
    void connect(LineEnd& far_end) { far_end_ = &far_end; }

    // Keys typed at given times; an extended key is 0x00 and then its second code.
    void type_key(Nanos at, std::uint8_t code);
    void type_extended_key(Nanos at, std::uint8_t second_code);

    // The time of day's hundredths field is derived from the 18.2 Hz tick, as DOS does,
    // unless a test gives the exact readings, one per call.
    void script_clock(std::vector<std::uint8_t> readings) { clock_.script(std::move(readings)); }

    // Runs program_main with args (entry 0 is the program's path), then waits for the
    // transmitter to empty (serial_drain), as the DOS start-up does before it ends the
    // program.
    RunResult run(const std::vector<std::string>& args);

    Pace pace() const { return pace_; }
    Nanos now() const { return now_; }
    // Lets virtual time pass without the program doing anything.
    void advance(Nanos by);

    Uart8250& uart() { return uart_; }
    const Uart8250& uart() const { return uart_; }
    const std::string& console() const { return console_; }
    const std::vector<SentByte>& sent() const { return sent_; }
    Bytes sent_bytes() const;
    int clock_reads() const { return int(clock_.reads()); }
    int key_reads() const { return key_reads_; }
    // When the program asked whether a key was waiting: one a pass of the monitor's
    // loop, kept as runs.
    const std::vector<Run>& key_checks() const { return key_checks_; }
    std::uint64_t key_checks_between(Nanos from, Nanos to) const;
    std::size_t keys_left() const { return keys_.size(); }
    // Everything the program did that the driver must never do.
    std::vector<std::string> violations() const;

    // The platform operations. `site` is where in the program the call was made: a
    // loop polls from the same places.
    std::uint8_t port_read(std::uint16_t port, const void* site = nullptr);
    void port_write(std::uint16_t port, std::uint8_t value);
    std::uint8_t clock_hundredths(const void* site = nullptr);
    bool key_waiting(const void* site = nullptr);
    std::uint8_t key_read();
    [[noreturn]] void program_exit(int status);
    [[noreturn]] void program_exit_with_message(const char* text, int status);

private:
    struct Key {
        Nanos at;
        std::uint8_t code;
    };

    void spend(Nanos cost);
    void flag_outside(std::uint16_t port, bool write);
    void run_events_until(Nanos target);

    // The fast-forward (fast_forward.cpp): charges the polls of a loop that would go on
    // with every answer as it is, up to the next moment at which one could change.
    void skip_idle_polls(PollKind next, const void* site);
    std::optional<Nanos> next_line_event() const;
    void forget_polls() { polls_.forget(); }
    bool key_due_at(Nanos t) const { return !keys_.empty() && keys_.front().at <= t; }

    Uart8250 uart_;
    Pace pace_;
    LineEnd* far_end_ = nullptr;
    Nanos now_ = 0;
    static constexpr Nanos TIME_LIMIT = 600 * NANOS_PER_SECOND;

    // The line from the far end: the character on it and when it is received whole.
    std::optional<std::uint8_t> receiving_;
    Nanos receive_done_ = 0;

    DosClock clock_;

    std::deque<Key> keys_;
    int key_reads_ = 0;
    std::vector<Run> key_checks_;

    IdlePolls polls_;

    std::string console_;
    std::vector<SentByte> sent_;
    // Port accesses outside the UART and bytes at other line settings than the panel's.
    std::vector<std::string> faults_;
};

}  // namespace sim

#endif
