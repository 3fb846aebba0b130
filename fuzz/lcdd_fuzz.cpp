// panellcdd's server on any bytes a client may send, as lines, with the frames between
// them: never outside its buffers (the sanitizers watch), every answer whole lines, the
// frame always two rows of the panel's width.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/panellcdd/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    lcdd::Settings settings;
    settings.most_screens = 4;
    settings.most_widgets = 8;
    lcdd::Server server(settings);
    int one = server.add_client();
    int two = server.add_client();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int turn = 0;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        int number = (turn++ % 3 == 2) ? two : one;
        if (line == "tick") {
            server.tick();
        } else if (line.substr(0, 4) == "key ") {
            server.key(std::string(line.substr(4)));
        } else {
            server.command(number, line);
        }
        for (int n : {one, two}) {
            if (lcdd::Client* c = server.client(n)) {
                if (!c->out.empty() && c->out.back() != '\n') {
                    std::fprintf(stderr, "an answer that is no whole line\n");
                    std::abort();
                }
                c->out.clear();
            }
        }
        lcdd::Frame frame = server.frame();
        for (const std::string& row : frame.rows) {
            if (row.size() != std::size_t(settings.width)) {
                std::fprintf(stderr, "a row of %zu cells\n", row.size());
                std::abort();
            }
        }
        server.tick();
    }
    return 0;
}
