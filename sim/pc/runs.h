// Logs of things a polling program does over and over. The same entry repeated at a
// fixed spacing is kept as one run (first time, count, spacing), so a loop that
// polls for seconds costs one entry, and a run appended in one go is kept exactly as
// the same entries appended one by one.
#ifndef SIM_PC_RUNS_H
#define SIM_PC_RUNS_H

#include <cstdint>
#include <vector>

#include "sim/line/timing.h"

namespace sim {

// An entry type has `time`, `count` and `spacing`; `same` says whether two entries
// differ in nothing but their times.
template <class Entry, class Same>
void append_one(std::vector<Entry>& log, const Entry& entry, Same same)
{
    if (!log.empty() && same(log.back(), entry)) {
        Entry& last = log.back();
        if (last.count == 1 && entry.time > last.time) {
            last.spacing = entry.time - last.time;
            last.count = 2;
            return;
        }
        if (entry.time == last.time + last.count * last.spacing) {
            ++last.count;
            return;
        }
    }
    log.push_back(entry);
}

// `count` copies of entry, at entry.time, entry.time + spacing, ...
template <class Entry, class Same>
void append_repeated(std::vector<Entry>& log, Entry entry, Nanos spacing, std::uint64_t count,
                     Same same)
{
    while (count > 0) {
        if (!log.empty() && same(log.back(), entry) && log.back().count >= 2 &&
            log.back().spacing == spacing &&
            entry.time == log.back().time + log.back().count * spacing) {
            log.back().count += count;
            return;
        }
        append_one(log, entry, same);
        entry.time += spacing;
        --count;
    }
}

// A run of calls that leave nothing behind but their times, such as key checks.
struct Run {
    Nanos time;
    std::uint64_t count = 1;
    Nanos spacing = 0;
    Nanos last() const { return time + (count - 1) * spacing; }
    // How many of the run fall in [from, to].
    std::uint64_t count_between(Nanos from, Nanos to) const;
    bool operator==(const Run&) const = default;
};

inline std::uint64_t Run::count_between(Nanos from, Nanos to) const
{
    if (to < time || from > last() || from > to) {
        return 0;
    }
    if (spacing == 0) {
        return count;
    }
    std::uint64_t first = from <= time ? 0 : (from - time + spacing - 1) / spacing;
    std::uint64_t end = to >= last() ? count - 1 : (to - time) / spacing;
    return end >= first ? end - first + 1 : 0;
}

inline bool same_run(const Run&, const Run&)
{
    return true;
}

}  // namespace sim

#endif
