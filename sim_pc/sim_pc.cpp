#include "sim_pc/sim_pc.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

SimPc* alive = nullptr;

// The PC's timer: 1193182 Hz divided by 65536, about 18.2 ticks a second.
constexpr unsigned __int128 PIT_HZ = 1193182;
constexpr unsigned __int128 TICK_DIVISOR = 65536;

}  // namespace

SimPc::SimPc(std::uint16_t uart_base) : uart_(uart_base)
{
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
    clock_scripted_ = true;
    clock_script_.assign(readings.begin(), readings.end());
}

void SimPc::advance(Nanos by)
{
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
    Nanos t = now_;
    for (;;) {
        // A character from the panel starts as soon as the panel has one and the line is free.
        if (!receiving_ && panel_ != nullptr) {
            auto ready = panel_->next_send_time();
            if (ready && std::max(*ready, t) <= target) {
                Nanos start = std::max(*ready, t);
                receiving_ = panel_->take_byte(start);
                receive_done_ = start + character_nanos(PANEL_LINE);
            }
        }
        auto tx = uart_.next_transmit_done();
        bool rx_due = receiving_ && receive_done_ <= target;
        bool tx_due = tx && *tx <= target;
        if (!rx_due && !tx_due) {
            break;
        }
        if (tx_due && (!rx_due || *tx <= receive_done_)) {
            t = *tx;
            SentByte byte = uart_.finish_transmit();
            sent_.push_back(byte);
            if (byte.settings != PANEL_LINE) {
                faults_.push_back("a byte went out at other line settings than 1200 8N1");
            }
            if (panel_ != nullptr) {
                panel_->receive(byte.value, byte.end);
            }
        } else {
            t = receive_done_;
            if (uart_.settings() != PANEL_LINE) {
                faults_.push_back("a byte came in while the UART was not at 1200 8N1");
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

std::vector<std::string> SimPc::violations() const
{
    std::vector<std::string> all = uart_.violations();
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

std::uint8_t SimPc::port_read(std::uint16_t port)
{
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        flag_outside(port, false);
        return 0xFF;  // nothing answers there
    }
    return uart_.read(port, now_);
}

void SimPc::port_write(std::uint16_t port, std::uint8_t value)
{
    spend(PORT_ACCESS_NANOS);
    if (!uart_.owns(port)) {
        flag_outside(port, true);
        return;
    }
    uart_.write(port, value, now_);
}

std::uint8_t SimPc::clock_hundredths()
{
    spend(DOS_CALL_NANOS);
    ++clock_reads_;
    if (clock_scripted_) {
        if (clock_script_.empty()) {
            throw ClockScriptEnded("the program read the clock past its script");
        }
        std::uint8_t reading = clock_script_.front();
        clock_script_.pop_front();
        return reading;
    }
    // DOS keeps the time as a tick count and turns it into hundredths.
    unsigned __int128 ticks = (unsigned __int128)now_ * PIT_HZ / (TICK_DIVISOR * NANOS_PER_SECOND);
    unsigned __int128 hundredths = ticks * TICK_DIVISOR * 100 / PIT_HZ;
    return std::uint8_t(hundredths % 100);
}

bool SimPc::key_waiting()
{
    spend(DOS_CALL_NANOS);
    key_checks_.push_back(now_);
    return !keys_.empty() && keys_.front().at <= now_;
}

std::uint8_t SimPc::key_read()
{
    spend(DOS_CALL_NANOS);
    if (keys_.empty()) {
        throw Stuck("key_read waits for a key that never comes");
    }
    if (keys_.front().at > now_) {
        advance(keys_.front().at - now_);
    }
    ++key_reads_;
    std::uint8_t code = keys_.front().code;
    keys_.pop_front();
    return code;
}

void SimPc::console_print(const char* text)
{
    for (; *text != 0; ++text) {
        spend(DOS_CALL_NANOS);
        if (*text == '\n') {
            console_ += '\r';
        }
        console_ += *text;
    }
}

void SimPc::program_exit(int status)
{
    spend(DOS_CALL_NANOS);
    throw ProgramExit{status & 0xFF};
}

}  // namespace sim
