#include "sim/pc/idle_polls.h"

#include <algorithm>

namespace sim {

void IdlePolls::remember(Poll poll)
{
    if (count_ == int(polls_.size())) {
        std::move(polls_.begin() + 1, polls_.end(), polls_.begin());
        --count_;
    }
    polls_[std::size_t(count_++)] = poll;
}

int IdlePolls::cycle(PollKind kind, const void* site) const
{
    for (int period = 1; period <= MAX_CYCLE; ++period) {
        int span = period * CYCLE_REPEATS;
        if (count_ < span) {
            return 0;
        }
        const Poll* first = polls_.data() + (count_ - span);
        if (first[0].kind != kind || first[0].site != site) {
            continue;
        }
        bool repeats = true;
        for (int i = period; i < span && repeats; ++i) {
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

}  // namespace sim
