#include "panelsim/script.h"

#include <charconv>
#include <iomanip>
#include <sstream>

namespace panelsim {

namespace {

constexpr Nanos DEFAULT_WAIT = 10 * sim::NANOS_PER_SECOND;

[[noreturn]] void fail(int line, const std::string& why)
{
    throw ScriptError("script line " + std::to_string(line) + ": " + why);
}

long number(const std::string& word, int line, long low, long high, int base = 10)
{
    long value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
    if (error != std::errc() || end != word.data() + word.size() || value < low || value > high) {
        fail(line, "'" + word + "' is not a number from " + std::to_string(low) + " to " +
                       std::to_string(high));
    }
    return value;
}

}  // namespace

std::vector<Step> parse_script(std::istream& in)
{
    std::vector<Step> steps;
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::string verb;
        if (!(words >> verb)) {
            continue;
        }
        std::vector<std::string> args;
        Step step;
        step.kind = StepKind::Quit;
        step.source_line = line;
        if (verb == "wait") {
            std::string what;
            words >> what;
            if (what != "write") {
                fail(line, "wait takes 'write LINE [\"TEXT\"] [MS]'");
            }
            std::string line_word;
            words >> line_word;
            step.kind = StepKind::WaitWrite;
            step.number = int(number(line_word, line, 0, 255));
            step.duration = DEFAULT_WAIT;
            words >> std::ws;
            if (words.peek() == '"') {
                std::string quoted;
                words >> std::quoted(quoted);
                step.text = quoted;
            }
            std::string limit;
            if (words >> limit) {
                step.duration = Nanos(number(limit, line, 1, 86'400'000)) * sim::NANOS_PER_MILLI;
            }
        } else {
            for (std::string word; words >> word;) {
                args.push_back(word);
            }
            auto want = [&](std::size_t low, std::size_t high) {
                if (args.size() < low || args.size() > high) {
                    fail(line, "wrong number of values for '" + verb + "'");
                }
            };
            if (verb == "sleep") {
                want(1, 1);
                step.kind = StepKind::Sleep;
                step.duration = Nanos(number(args[0], line, 0, 86'400'000)) * sim::NANOS_PER_MILLI;
            } else if (verb == "switch") {
                want(1, 2);
                step.kind = StepKind::Switch;
                step.state = std::uint8_t(number(args[0], line, 0, 255));
                step.data = args.size() > 1 ? std::uint8_t(number(args[1], line, 0, 255)) : 0;
            } else if (verb == "press" || verb == "release") {
                want(1, 1);
                step.kind = verb == "press" ? StepKind::Press : StepKind::Release;
                step.number = int(number(args[0], line, 0, 1));
            } else if (verb == "raw") {
                want(1, 4096);
                step.kind = StepKind::Raw;
                for (const std::string& byte : args) {
                    step.bytes.push_back(std::uint8_t(number(byte, line, 0, 255, 16)));
                }
            } else if (verb == "quit") {
                want(0, 0);
            } else {
                fail(line, "unknown step '" + verb + "'");
            }
        }
        if (verb == "wait" && !words.eof()) {
            std::string rest;
            if (words >> rest) {
                fail(line, "unexpected '" + rest + "'");
            }
        }
        steps.push_back(step);
    }
    return steps;
}

ScriptRunner::ScriptRunner(std::vector<Step> steps, sim::PanelModel& panel)
    : steps_(std::move(steps)), panel_(panel)
{
}

bool ScriptRunner::matches(const sim::Frame& frame, const Step& step) const
{
    if (frame.direction != sim::Direction::FromPc || frame.kind != sim::FrameKind::WriteLine ||
        frame.bytes[2] != step.number) {
        return false;
    }
    return !step.text || *step.text == std::string(frame.bytes.begin() + 4, frame.bytes.end());
}

void ScriptRunner::poll(Nanos now)
{
    while (!done() && !quit_ && failure_.empty()) {
        const Step& step = steps_[next_];
        if (!step_started_) {
            step_started_ = now;
        }
        switch (step.kind) {
        case StepKind::Sleep:
            if (now < *step_started_ + step.duration) {
                return;
            }
            break;
        case StepKind::Switch:
            panel_.send_switch(step.state, now, step.data);
            break;
        case StepKind::Press:
        case StepKind::Release:
            panel_.set_switch(step.number, step.kind == StepKind::Press, now);
            break;
        case StepKind::Raw:
            panel_.send_raw(step.bytes, now);
            break;
        case StepKind::WaitWrite: {
            const auto& frames = panel_.frames();
            bool found = false;
            for (; frames_seen_ < frames.size() && !found; ++frames_seen_) {
                found = matches(frames[frames_seen_], step);
            }
            if (!found) {
                if (now >= *step_started_ + step.duration) {
                    failure_ = "script line " + std::to_string(step.source_line) +
                               ": the PC did not write line " + std::to_string(step.number) +
                               (step.text ? " \"" + sim::printable(*step.text) + "\"" : "") +
                               " in time";
                }
                return;
            }
            break;
        }
        case StepKind::Quit:
            quit_ = true;
            break;
        }
        ++next_;
        step_started_.reset();
    }
}

std::optional<Nanos> ScriptRunner::wake_time() const
{
    if (done() || quit_ || !failure_.empty() || !step_started_) {
        return std::nullopt;
    }
    const Step& step = steps_[next_];
    if (step.kind == StepKind::Sleep || step.kind == StepKind::WaitWrite) {
        return *step_started_ + step.duration;
    }
    return std::nullopt;
}

}  // namespace panelsim
