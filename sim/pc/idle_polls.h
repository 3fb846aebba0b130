// The last calls a polling program made whose answers depend on time alone while nothing
// on the line changes (LSR, the clock, the keyboard), kept to tell when it loops: the same
// calls from the same places in the program, come back three times with the same answers.
#ifndef SIM_PC_IDLE_POLLS_H
#define SIM_PC_IDLE_POLLS_H

#include <array>
#include <cstdint>
#include <span>

namespace sim {

enum class PollKind : std::uint8_t { Lsr, Clock, Key };

struct Poll {
    PollKind kind;
    std::uint8_t answer;
    const void* site;  // where in the program the call was made
    bool operator==(const Poll&) const = default;
};

class IdlePolls {
public:
    static constexpr int MAX_CYCLE = 3;  // one poll of each kind
    static constexpr int CYCLE_REPEATS = 3;

    void remember(Poll poll);
    // A call that is no poll, or a poll whose answer changed something, breaks the loop.
    void forget() { count_ = 0; }

    // The length of the cycle that the last polls repeat, if the next call, of `kind`
    // from `site`, begins it again; 0 if they repeat none.
    int cycle(PollKind kind, const void* site) const;
    // The last `period` polls, oldest first.
    std::span<const Poll> last(int period) const
    {
        return {polls_.data() + (count_ - period), std::size_t(period)};
    }

private:
    std::array<Poll, MAX_CYCLE * CYCLE_REPEATS> polls_{};
    int count_ = 0;
};

}  // namespace sim

#endif
