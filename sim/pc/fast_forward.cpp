// The simulated PC's event speed: a program that polls while nothing can change (LSR with
// no byte due, the clock inside one tick, the keyboard with no key due) has the polls of
// its loop charged, in time and in the logs, up to the moment an answer could change,
// without making them one by one.
#include <algorithm>
#include <limits>

#include "sim/pc/sim_pc.h"

namespace sim {

namespace {

constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();

}  // namespace

// The next moment at which LSR can change: a character done going out, one received
// whole, or the far end ready to start one.
std::optional<Nanos> SimPc::next_line_event() const
{
    std::optional<Nanos> next = uart_.next_transmit_done();
    std::optional<Nanos> in = receiving_ ? std::optional<Nanos>(receive_done_)
                              : far_end_ != nullptr ? far_end_->next_send_time()
                                                    : std::nullopt;
    if (in && (!next || *in < *next)) {
        next = in;
    }
    return next;
}

void SimPc::skip_idle_polls(PollKind next, const void* site)
{
    if (pace_ == Pace::Stepping || clock_.scripted()) {
        return;
    }
    int period = polls_.cycle(next, site);
    if (period == 0) {
        return;
    }
    std::span<const Poll> cycle = polls_.last(period);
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
        Nanos at = now_ + offset;
        Nanos change = NEVER;
        bool same = false;
        switch (cycle[i].kind) {
        case PollKind::Lsr:
            change = line_event;
            same = uart_.lsr() == cycle[i].answer;
            break;
        case PollKind::Clock:
            change = DosClock::next_tick_after(at);
            same = DosClock::hundredths_at(at) == cycle[i].answer;
            break;
        case PollKind::Key:
            change = keys_.empty() ? NEVER : keys_.front().at;
            same = key_due_at(at) == (cycle[i].answer != 0);
            break;
        }
        change = std::min(change, TIME_LIMIT + 1);  // the call past the limit is made
        if (!same || change <= at) {
            return;
        }
        cycles = std::min<std::uint64_t>(cycles, (change - at + span - 1) / span);
    }
    offset = 0;
    for (int i = 0; i < period; ++i) {
        offset += cost(cycle[i].kind);
        Nanos first = now_ + offset;
        switch (cycle[i].kind) {
        case PollKind::Lsr:
            uart_.log_lsr_reads(first, span, cycles);
            break;
        case PollKind::Clock:
            clock_.count_reads(cycles);
            break;
        case PollKind::Key:
            append_repeated(key_checks_, Run{first}, span, cycles, same_run);
            break;
        }
    }
    run_events_until(now_ + cycles * span);
}

}  // namespace sim
