/*
 * Drives a program in virtual time: each platform call is charged a cost, the line's events up to
 * the new time are carried out, and only then does the call take effect. LSR, clock and keyboard
 * polls first let the fast-forward skip ahead and then record their answers, while other calls
 * break the recorded loop. The far end and the UART exchange bytes only inside the event loop. A
 * program leaves by returning or by an exception, for an exit or for a run that cannot go on.
 */
#include "sim/pc/sim_pc.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "serial/serial.h"
#include "sim/pc/uart_rules.h"

namespace sim {

namespace {

SimPc* alive = nullptr;

}  // namespace

SimPc::SimPc(std::uint16_t uart_base, Pace pace) : uart_(uart_base), pace_(pace)
{
    // Thrown before alive is set, and a constructor that throws runs no destructor, so the first
    // instance stays registered.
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
    // upper_bound places a key after those with the same time, so keys are read in the order they
    // were typed. An extended key relies on this: its 0x00 must come out before its second code.
    auto place = std::upper_bound(keys_.begin(), keys_.end(), at,
                                  [](Nanos t, const Key& k) { return t < k.at; });
    keys_.insert(place, Key{at, code});
}

void SimPc::type_extended_key(Nanos at, std::uint8_t second_code)
{
    type_key(at, 0x00);
    type_key(at, second_code);
}

void SimPc::advance(Nanos by)
{
    // The recorded polls stand for an unbroken loop, which a jump in time interrupts.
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
    // The time of the last event handled, so that the far end's next character cannot start before
    // the previous one has ended.
    Nanos t = now_;
    for (;;) {
        // A character from the far end starts as soon as it has one and the line is free.
        if (!receiving_ && far_end_ != nullptr) {
            auto ready = far_end_->next_send_time();
            if (ready && std::max(*ready, t) <= target) {
                // A byte ready at 5 ms on a line busy until 6 ms starts at 6 ms. It may end after
                // target; receiving_ then carries it over to a later call.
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
        // The earlier event goes first, and a tie goes to the transmitted byte. Only one is
        // handled in each pass, because a byte the far end receives can queue an answer that is
        // itself due before target.
        if (tx_due && (!rx_due || *tx <= receive_done_)) {
            t = *tx;
            SentByte byte = uart_.finish_transmit();
            sent_.push_back(byte);
            if (byte.settings != PANEL_LINE) {
                faults_.push_back(std::string("a byte went out at other line settings than ") +
                                  SERIAL_LINE_TEXT);
            }
            if (far_end_ != nullptr) {
                far_end_->receive(byte.value, byte.end);
            }
        } else {
            t = receive_done_;
            if (uart_.form() == UartForm::Chip && uart_.settings() != PANEL_LINE) {
                faults_.push_back(std::string("a byte came in while the UART was not at ") +
                                  SERIAL_LINE_TEXT);
            }
            uart_.receive(*receiving_, receive_done_);
            receiving_.reset();
        }
    }
    now_ = target;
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
        // Worked out from the run without expanding it: checks at 100, 110, 120, 130 and 140 give
        // 3 for the range 105 to 130.
        count += run.count_between(from, to);
    }
    return count;
}

std::vector<std::string> SimPc::violations() const
{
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
        // Must come before the cost is spent, since skipped polls move now_ and this read then
        // follows them.
        skip_idle_polls(PollKind::Lsr, site);
    }
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        forget_polls();
        flag_outside(port, false);
        return 0xFF;  // nothing answers there
    }
    std::uint8_t value = uart_.read(port, now_);
    // Reading LSR clears its error bits, so a poll that saw one would not get the same answer
    // again and cannot be part of an idle loop.
    if (lsr && !(value & UART_LSR_ERRORS)) {
        polls_.remember({PollKind::Lsr, value, site});
    } else {
        forget_polls();
    }
    return value;
}

void SimPc::port_write(std::uint16_t port, std::uint8_t value)
{
    forget_polls();
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        flag_outside(port, true);
        return;
    }
    uart_.write(port, value, now_);
}

std::uint8_t SimPc::clock_hundredths(const void* site)
{
    skip_idle_polls(PollKind::Clock, site);
    spend(DOS_CALL_NANOS);
    std::uint8_t reading = clock_.read(now_);
    // Scripted readings are used up one for each call and do not depend on time, so they are no
    // sign of a loop.
    if (!clock_.scripted()) {
        polls_.remember({PollKind::Clock, reading, site});
    }
    return reading;
}

bool SimPc::key_waiting(const void* site)
{
    skip_idle_polls(PollKind::Key, site);
    spend(DOS_CALL_NANOS);
    append_one(key_checks_, Run{now_}, same_run);
    bool waiting = key_due_at(now_);
    polls_.remember({PollKind::Key, std::uint8_t(waiting), site});
    return waiting;
}

std::uint8_t SimPc::key_read()
{
    forget_polls();
    spend(DOS_CALL_NANOS);
    // With no key queued there is no moment to wait for.
    if (keys_.empty()) {
        throw Stuck("key_read waits for a key that never comes");
    }
    if (keys_.front().at > now_) {
        // The line keeps running during the wait: for a key due at 50 ms with the time at 20 ms,
        // 30 ms of events are carried out.
        advance(keys_.front().at - now_);
    }
    ++key_reads_;
    std::uint8_t code = keys_.front().code;
    keys_.pop_front();
    return code;
}

void SimPc::program_exit(int status)
{
    forget_polls();
    spend(DOS_CALL_NANOS);
    // Only the low byte is kept, so 259 ends as 3. The exception unwinds the program's stack back
    // to run().
    throw ProgramExit{status & 0xFF};
}

void SimPc::program_exit_with_message(const char* text, int status)
{
    // As on DOS: one int 21h write a byte, then the end.
    forget_polls();
    for (; *text != 0; ++text) {
        spend(DOS_CALL_NANOS);
        // The added carriage return costs no call: "ok\n" is charged three calls here and one in
        // program_exit(), and leaves "ok\r\n" on the console.
        if (*text == '\n') {
            console_ += '\r';
        }
        console_ += *text;
    }
    program_exit(status);
}

}  // namespace sim
