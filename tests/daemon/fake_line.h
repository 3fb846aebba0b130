// paneld's panel link on a line of the tests' own: a clock that moves only when told, a
// port that holds what it took and lets it go at 1200 bit/s, and at the far end a panel
// that reads the frames as they leave the line and answers byte by byte, as a panel does.
#ifndef TESTS_DAEMON_FAKE_LINE_H
#define TESTS_DAEMON_FAKE_LINE_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "daemon/paneld/link.h"
#include "panel/panel.h"

namespace fake {

constexpr int64_t US_PER_MS = 1000;

struct Clock : paneld::Clock {
    int64_t now = 0;  // milliseconds
    int64_t now_ms() override { return now; }
};

// The far end: what the panel does with the frames that reach it, and what it sends.
struct Panel {
    uint16_t id = 42;
    bool powered = true;
    uint8_t answer_type = PANEL_REPLY_ID;  // another type: an answer of another kind
    bool answers = true;                   // false: takes the frames, answers nothing
    std::vector<std::vector<uint8_t>> frames;  // every whole frame it received
    std::string lines[2];

    // Its own sending: whole frames, one after another, each byte arriving at its time.
    std::deque<std::pair<int64_t, uint8_t>> sending;  // (arrives at, in µs; byte)
    int64_t sending_free_us = 0;
    std::vector<uint8_t> state_frames;  // the switch states it sent, in order

    void send(int64_t now_us, const std::vector<uint8_t>& bytes)
    {
        int64_t at = std::max(now_us, sending_free_us);
        for (uint8_t byte : bytes) {
            at += paneld::BYTE_MICROS;
            sending.emplace_back(at, byte);
        }
        sending_free_us = at;
    }
    void press(int64_t now_us, uint8_t state)
    {
        state_frames.push_back(state);
        send(now_us, {PANEL_REPLY_LEAD, PANEL_REPLY_SWITCH, 0, state});
    }

    // A byte from the line, whole at at_us.
    void take(int64_t at_us, uint8_t byte)
    {
        if (!powered) {
            partial.clear();
            return;
        }
        partial.push_back(byte);
        if (partial[0] != PANEL_COMMAND_LEAD) {
            partial.clear();
            return;
        }
        if (partial.size() < 2) {
            return;
        }
        uint8_t code = partial[1];
        if (code == PANEL_CMD_WRITE_LINE) {
            if (partial.size() < 4 || partial.size() < 4u + partial[3]) {
                return;
            }
            lines[partial[2] & 1].assign(partial.begin() + 4, partial.end());
        }
        frames.push_back(partial);
        partial.clear();
        if (code == PANEL_CMD_GET_ID && answers) {
            send(at_us, {PANEL_REPLY_LEAD, answer_type, uint8_t(id >> 8), uint8_t(id)});
        }
    }

    std::vector<uint8_t> partial;
};

// The port and the line: it takes up to room bytes, and each leaves the line one byte
// time after the one before.
struct Line : paneld::Port {
    explicit Line(Clock& clock) : clock(clock) {}

    Clock& clock;
    Panel panel;
    std::size_t room = 4096;
    bool stalled = false;  // takes nothing (the line held by flow control, a full pty)
    long fail = 0;         // an errno: the port fails with it
    std::size_t take_at_most = SIZE_MAX;  // per call
    std::vector<uint8_t> taken;           // everything it took, in order
    std::deque<std::pair<int64_t, uint8_t>> leaving;  // (leaves at, in µs; byte)
    int64_t line_free_us = 0;

    int64_t now_us() const { return clock.now * US_PER_MS; }

    long take(const uint8_t* bytes, std::size_t size) override
    {
        if (fail != 0) {
            return -fail;
        }
        if (stalled) {
            return 0;
        }
        std::size_t held_now = std::size_t(held());
        std::size_t can = room > held_now ? room - held_now : 0;
        std::size_t n = std::min({size, can, take_at_most});
        for (std::size_t i = 0; i < n; ++i) {
            int64_t start = std::max(now_us(), line_free_us);
            line_free_us = start + paneld::BYTE_MICROS;
            leaving.emplace_back(line_free_us, bytes[i]);
            taken.push_back(bytes[i]);
        }
        return long(n);
    }

    int held() override
    {
        deliver();
        return int(leaving.size());
    }

    // poll() would give POLLOUT: the port takes more.
    bool writable()
    {
        return fail != 0 || (!stalled && std::size_t(held()) < room);
    }
    // poll() would give POLLIN: a byte of the panel's has come.
    bool readable() const
    {
        return !panel.sending.empty() && panel.sending.front().first <= now_us();
    }

    // The bytes that have left the line by now reach the panel.
    void deliver()
    {
        while (!leaving.empty() && leaving.front().first <= now_us()) {
            panel.take(leaving.front().first, leaving.front().second);
            leaving.pop_front();
        }
    }

    // What the panel has sent that has arrived by now.
    std::vector<uint8_t> arrived()
    {
        std::vector<uint8_t> bytes;
        while (!panel.sending.empty() && panel.sending.front().first <= now_us()) {
            if (panel.powered) {
                bytes.push_back(panel.sending.front().second);
            }
            panel.sending.pop_front();
        }
        return bytes;
    }
};

// The PC's frames in the bytes a port took, as words: "28", "0D", "00", "0:TEXT"; a tail
// that is no whole frame as "cut:N" (its size).
inline std::vector<std::string> frames_of(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t left = bytes.size() - at;
        if (bytes[at] != PANEL_COMMAND_LEAD || left < 2) {
            frames.push_back("cut:" + std::to_string(left));
            break;
        }
        uint8_t code = bytes[at + 1];
        if (code != PANEL_CMD_WRITE_LINE) {
            static const char HEX[] = "0123456789ABCDEF";
            frames.push_back(std::string{HEX[code >> 4], HEX[code & 15]});
            at += 2;
            continue;
        }
        if (left < 4 || left < 4u + bytes[at + 3]) {
            frames.push_back("cut:" + std::to_string(left));
            break;
        }
        frames.push_back(std::to_string(bytes[at + 2]) + ":" +
                         std::string(bytes.begin() + long(at) + 4,
                                     bytes.begin() + long(at) + 4 + bytes[at + 3]));
        at += 4u + bytes[at + 3];
    }
    return frames;
}

}  // namespace fake

#endif
