/*
 * Carries out a program's platform operations in virtual time. An operation first spends its cost,
 * which plays the line's events up to the new moment, and then acts at that moment on the UART,
 * clock, keyboard or console. Polls of LSR, clock and keyboard are remembered; once they repeat as
 * a cycle, whole cycles whose answers cannot change are logged and skipped in one step. Operations
 * that may disturb such a cycle forget the polls first. Faults seen on the way are kept and joined
 * to the driver's rule breaks by violations.
 */
#include "sim_pc/sim_pc.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "sim_pc/uart_rules.h"

namespace sim {

namespace {

// Set by the constructor and cleared by the destructor; current() finds the PC through it.
SimPc* alive = nullptr;

// The PC's timer: 1193182 Hz divided by 65536, about 18.2 ticks a second.
using Wide = unsigned __int128;
constexpr Wide PIT_HZ = 1193182;
constexpr Wide TICK_DIVISOR = 65536;

constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();

// Rounds down to whole ticks. One tick lasts about 54.925 ms, so 54 ms gives 0 and 55 ms gives 1.
Wide ticks_at(Nanos t)
{
    return Wide(t) * PIT_HZ / (TICK_DIVISOR * NANOS_PER_SECOND);
}

// The first moment at which the tick count has gone past `ticks`.
Nanos tick_after(Wide ticks)
{
    Wide scale = TICK_DIVISOR * NANOS_PER_SECOND;
    // Adding PIT_HZ - 1 rounds up, so ticks_at gives ticks + 1 at the result and still `ticks` one
    // nanosecond earlier.
    return Nanos(((ticks + 1) * scale + PIT_HZ - 1) / PIT_HZ);
}

}  // namespace

SimPc::SimPc(std::uint16_t uart_base, Pace pace) : uart_(uart_base), pace_(pace)
{
    // A constructor that throws runs no destructor, so the PC already alive stays registered.
    if (alive != nullptr) {
        throw std::logic_error("only one simulated PC may be alive at a time");
    }
    alive = this;
}

SimPc::~SimPc()
{
    alive = nullptr;
}

SimPc& SimPc::current()
{
    if (alive == nullptr) {
        throw std::logic_error("a platform operation was called with no simulated PC alive");
    }
    return *alive;
}

void SimPc::type_key(Nanos at, std::uint8_t code)
{
    // upper_bound places a key behind those of the same time. type_extended_key depends on this to
    // keep 0x00 ahead of the second code.
    auto place = std::upper_bound(keys_.begin(), keys_.end(), at,
                                  [](Nanos t, const Key& k) { return t < k.at; });
    keys_.insert(place, Key{at, code});
}

void SimPc::type_extended_key(Nanos at, std::uint8_t second_code)
{
    type_key(at, 0x00);
    type_key(at, second_code);
}

void SimPc::script_clock(std::vector<std::uint8_t> readings)
{
    // Stays set when the script runs out, so the next reading throws instead of falling back to
    // the tick; an empty script throws at the first one.
    clock_scripted_ = true;
    clock_script_.assign(readings.begin(), readings.end());
}

// Does not check the time limit; the program's next operation does so in spend.
void SimPc::advance(Nanos by)
{
    forget_polls();
    run_events_until(now_ + by);
}

void SimPc::spend(Nanos cost)
{
    run_events_until(now_ + cost);
    if (now_ > TIME_LIMIT) {
        throw Stuck("the program ran past the simulated time limit");
    }
}

// Moves both directions of the line on, event by event, up to target.
void SimPc::run_events_until(Nanos target)
{
    // The time of the last event handled; now_ itself moves only when the loop is done.
    Nanos t = now_;
    for (;;) {
        // A character from the far end starts as soon as it has one and the line is free.
        if (!receiving_ && far_end_ != nullptr) {
            auto ready = far_end_->next_send_time();
            if (ready && std::max(*ready, t) <= target) {
                // A byte that was ready while the line was busy starts when the line came free,
                // not in the past.
                Nanos start = std::max(*ready, t);
                receiving_ = far_end_->take_byte(start);
                receive_done_ = start + character_nanos(PANEL_LINE);
            }
        }
        auto tx = uart_.next_transmit_done();
        bool rx_due = receiving_ && receive_done_ <= target;
        bool tx_due = tx && *tx <= target;
        if (!rx_due && !tx_due) {
            break;
        }
        // Takes the earlier event first, and the transmitted byte on a tie, so the far end hears
        // it before the UART gets the incoming one. finish_transmit may start another character,
        // which the next pass looks up.
        if (tx_due && (!rx_due || *tx <= receive_done_)) {
            t = *tx;
            SentByte byte = uart_.finish_transmit();
            sent_.push_back(byte);
            if (byte.settings != PANEL_LINE) {
                faults_.push_back("a byte went out at other line settings than 1200 8N1");
            }
            if (far_end_ != nullptr) {
                far_end_->receive(byte.value, byte.end);
            }
        } else {
            t = receive_done_;
            // Other forms take no character, so their settings do not matter.
            if (uart_.form() == UartForm::Chip && uart_.settings() != PANEL_LINE) {
                faults_.push_back("a byte came in while the UART was not at 1200 8N1");
            }
            uart_.receive(*receiving_, receive_done_);
            receiving_.reset();
        }
    }
    now_ = target;
}

// The next moment at which LSR can change: a character done going out, one received
// whole, or the far end ready to start one.
std::optional<Nanos> SimPc::next_line_event() const
{
    std::optional<Nanos> next = uart_.next_transmit_done();
    std::optional<Nanos> in = receiving_ ? std::optional<Nanos>(receive_done_)
                              : far_end_ != nullptr ? far_end_->next_send_time()
                                                    : std::nullopt;
    // The start of a character changes no LSR bit, so counting it as an event can only end a skip
    // early, never late.
    if (in && (!next || *in < *next)) {
        next = in;
    }
    return next;
}

void SimPc::remember(Poll poll)
{
    // When full, drops the oldest poll and moves the rest down, so that the newest lie side by
    // side in order, as idle_cycle reads them.
    if (poll_count_ == int(polls_.size())) {
        std::move(polls_.begin() + 1, polls_.end(), polls_.begin());
        --poll_count_;
    }
    polls_[std::size_t(poll_count_++)] = poll;
}

// The length of the cycle that the last polls repeat, if the next call begins it again.
int SimPc::idle_cycle(PollKind next, const void* site) const
{
    // Tries the shortest period first. A longer one needs more polls still, so too few for this
    // one ends the search.
    for (int period = 1; period <= MAX_CYCLE; ++period) {
        int span = period * CYCLE_REPEATS;
        if (poll_count_ < span) {
            return 0;
        }
        const Poll* first = polls_.data() + (poll_count_ - span);
        // The window holds whole cycles, so its first poll is also where the next cycle must
        // begin: same kind, same call site.
        if (first[0].kind != next || first[0].site != site) {
            continue;
        }
        bool repeats = true;
        for (int i = period; i < span && repeats; ++i) {
            // Comparing each poll with the one a period before covers all repeats: for period 2,
            // poll 2 is held against 0, 3 against 1, and so on.
            repeats = first[i] == first[i - period];
        }
        // One poll of each kind at most, so that each log takes the cycle as one run.
        for (int i = 0; i < period && repeats; ++i) {
            for (int j = 0; j < i && repeats; ++j) {
                repeats = first[i].kind != first[j].kind;
            }
        }
        // Key checks alone are no sign of idling: the monitor's loop takes bytes from
        // its receive queue between them, with no call in between.
        repeats = repeats && !(period == 1 && first[0].kind == PollKind::Key);
        if (repeats) {
            return period;
        }
    }
    return 0;
}

void SimPc::skip_idle_polls(PollKind next, const void* site)
{
    // Scripted readings must be taken one per call, so none may be skipped.
    if (pace_ == Pace::Stepping || clock_scripted_) {
        return;
    }
    int period = idle_cycle(next, site);
    if (period == 0) {
        return;
    }
    const Poll* cycle = polls_.data() + (poll_count_ - period);
    auto cost = [](PollKind kind) {
        return kind == PollKind::Lsr ? PORT_ACCESS_NANOS : DOS_CALL_NANOS;
    };
    Nanos span = 0;
    for (int i = 0; i < period; ++i) {
        span += cost(cycle[i].kind);
    }
    // Whole cycles that can pass with every answer as it was: each poll is made after
    // its cost is spent, and must come before its answer can change.
    const Nanos line_event = next_line_event().value_or(NEVER);
    std::uint64_t cycles = std::numeric_limits<std::uint64_t>::max();
    Nanos offset = 0;
    for (int i = 0; i < period; ++i) {
        offset += cost(cycle[i].kind);
        // When this poll would be made in the first skipped cycle; later ones follow at multiples
        // of span.
        Nanos at = now_ + offset;
        Nanos change = NEVER;
        bool same = false;
        switch (cycle[i].kind) {
        case PollKind::Lsr:
            change = line_event;
            same = uart_.lsr() == cycle[i].answer;
            break;
        case PollKind::Clock:
            change = tick_after(ticks_at(at));
            same = hundredths_at(at) == cycle[i].answer;
            break;
        case PollKind::Key:
            // A key already due has a time no later than `at`, so a loop that leaves it waiting is
            // not skipped.
            change = keys_.empty() ? NEVER : keys_.front().at;
            same = key_due_at(at) == (cycle[i].answer != 0);
            break;
        }
        change = std::min(change, TIME_LIMIT + 1);  // the call past the limit is made
        if (!same || change <= at) {
            return;
        }
        // Counts the polls at `at`, at + span, ... that come before the change, rounding up. With
        // change - at = 25 and span = 10 it is (25 + 9) / 10 = 3: at +0, +10 and +20. The smallest
        // count over the cycle holds for all its polls.
        cycles = std::min<std::uint64_t>(cycles, (change - at + span - 1) / span);
    }
    offset = 0;
    for (int i = 0; i < period; ++i) {
        offset += cost(cycle[i].kind);
        Nanos first = now_ + offset;
        switch (cycle[i].kind) {
        case PollKind::Lsr:
            // Logs the LSR value of this moment, so it must come before run_events_until below
            // moves the line on.
            uart_.log_lsr_reads(first, span, cycles);
            break;
        case PollKind::Clock:
            clock_reads_ += int(cycles);
            break;
        case PollKind::Key:
            append_repeated(key_checks_, Run{first}, span, cycles, same_run);
            break;
        }
    }
    // Ends where a cycle would end, so the call being made starts the next one and does its own
    // poll as usual.
    run_events_until(now_ + cycles * span);
}

Bytes SimPc::sent_bytes() const
{
    Bytes out;
    for (const SentByte& b : sent_) {
        out.push_back(b.value);
    }
    return out;
}

std::uint64_t SimPc::key_checks_between(Nanos from, Nanos to) const
{
    std::uint64_t count = 0;
    for (const Run& run : key_checks_) {
        count += run.count_between(from, to);
    }
    return count;
}

std::vector<std::string> SimPc::violations() const
{
    // Rule breaks come first and faults after them, so the list as a whole is not in time order.
    std::vector<std::string> all = check_driver_accesses(uart_);
    all.insert(all.end(), faults_.begin(), faults_.end());
    return all;
}

void SimPc::flag_outside(std::uint16_t port, bool write)
{
    char text[64];
    std::snprintf(text, sizeof text, "port 0x%03X %s, outside the UART", port,
                  write ? "written" : "read");
    faults_.push_back(text);
}

std::uint8_t SimPc::port_read(std::uint16_t port, const void* site)
{
    bool lsr = port == uart_.base() + UART_LSR;
    if (lsr) {
        skip_idle_polls(PollKind::Lsr, site);
    }
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        forget_polls();
        flag_outside(port, false);
        return 0xFF;  // nothing answers there
    }
    std::uint8_t value = uart_.read(port, now_);
    // A read that showed an error bit has cleared it, so the next answer may differ and the poll
    // is no basis for a cycle. An absent chip's FFh falls here too, so its polls are made one by
    // one.
    if (lsr && !(value & UART_LSR_ERRORS)) {
        remember({PollKind::Lsr, value, site});
    } else {
        forget_polls();
    }
    return value;
}

void SimPc::port_write(std::uint16_t port, std::uint8_t value)
{
    // A write may change what later polls answer, so no cycle may reach across it.
    forget_polls();
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        flag_outside(port, true);
        return;
    }
    uart_.write(port, value, now_);
}

std::uint8_t SimPc::hundredths_at(Nanos t) const
{
    // DOS keeps the time as a tick count and turns it into hundredths.
    Wide hundredths = ticks_at(t) * TICK_DIVISOR * 100 / PIT_HZ;
    return std::uint8_t(hundredths % 100);
}

std::uint8_t SimPc::clock_hundredths(const void* site)
{
    skip_idle_polls(PollKind::Clock, site);
    spend(DOS_CALL_NANOS);
    // Counted before the script is looked at, so the reading that throws is counted as well.
    ++clock_reads_;
    if (clock_scripted_) {
        if (clock_script_.empty()) {
            throw ClockScriptEnded("the program read the clock past its script");
        }
        std::uint8_t reading = clock_script_.front();
        clock_script_.pop_front();
        return reading;
    }
    std::uint8_t reading = hundredths_at(now_);
    remember({PollKind::Clock, reading, site});
    return reading;
}

// Leaves the key in the queue; key_read takes it out.
bool SimPc::key_waiting(const void* site)
{
    skip_idle_polls(PollKind::Key, site);
    spend(DOS_CALL_NANOS);
    append_one(key_checks_, Run{now_}, same_run);
    bool waiting = key_due_at(now_);
    remember({PollKind::Key, std::uint8_t(waiting), site});
    return waiting;
}

std::uint8_t SimPc::key_read()
{
    forget_polls();
    spend(DOS_CALL_NANOS);
    if (keys_.empty()) {
        throw Stuck("key_read waits for a key that never comes");
    }
    if (keys_.front().at > now_) {
        // Waits by moving time to the key's moment, with the line running meanwhile.
        advance(keys_.front().at - now_);
    }
    ++key_reads_;
    std::uint8_t code = keys_.front().code;
    keys_.pop_front();
    return code;
}

void SimPc::console_print(const char* text)
{
    forget_polls();
    for (; *text != 0; ++text) {
        spend(DOS_CALL_NANOS);
        // A newline goes out as CR LF but costs one call.
        if (*text == '\n') {
            console_ += '\r';
        }
        console_ += *text;
    }
}

void SimPc::program_exit(int status)
{
    forget_polls();
    spend(DOS_CALL_NANOS);
    // Keeps the low byte, as a DOS exit code: 256 becomes 0 and -1 becomes 255.
    throw ProgramExit{status & 0xFF};
}

}  // namespace sim
