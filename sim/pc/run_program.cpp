// Kept apart so that a test without a program (program_main) can link the simulated PC.
#include <memory>
#include <optional>

#include "platform/platform.h"
#include "sim/pc/sim_pc.h"

namespace sim {

RunResult SimPc::run(const std::vector<std::string>& args)
{
    std::vector<std::unique_ptr<char[]>> texts;
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        texts.push_back(std::make_unique<char[]>(arg.size() + 1));
        std::copy(arg.begin(), arg.end(), texts.back().get());
        argv.push_back(texts.back().get());
    }
    argv.push_back(nullptr);
    std::optional<Nanos> returned;
    try {
        int status = program_main(int(args.size()), argv.data());
        returned = now_;
        // As the DOS start-up does before it ends the process.
        serial_drain();
        return {status & 0xFF, false, *returned};
    } catch (const ProgramExit& exit) {
        return {exit.status, true, returned.value_or(now_)};
    }
}

}  // namespace sim
