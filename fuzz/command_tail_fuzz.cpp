// The command-tail splitter on any 128 bytes a PSP may hold: never outside its
// buffers (the sanitizers watch), always what the second statement of its rules says.
#include <cstdio>
#include <cstdlib>

#include "testbench/command_tail_model.h"
#include "testbench/command_tail_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> tail(COMMAND_TAIL_SIZE, 0);
    std::copy_n(data, std::min<std::size_t>(size, COMMAND_TAIL_SIZE), tail.begin());
    auto got = tail_test::split(tail);
    auto wanted = tail_test::model_split(tail);
    if (got != wanted) {
        std::fprintf(stderr, "split gave %zu texts, the rules %zu\n", got.size(), wanted.size());
        std::abort();
    }
    return 0;
}
