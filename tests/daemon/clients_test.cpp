// paneld's clients: who is in front and who hears the switch events (tables over the
// rules alone), and the clients over socket pairs with the panel link on a fake clock and
// line, stepped as the daemon's loop steps them.
#include "daemon/paneld/clients.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/fake_line.h"
#include "tests/named_case.h"

namespace {

using paneld::Client;
using paneld::ClientTable;
using paneld::PanelState;

// --- Who is in front ---

struct Member {
    int priority;
    bool wrote;
    bool gone = false;
};

struct FrontCase : NamedCase {
    std::vector<Member> clients;  // in the order they connected
    int front;                    // index of the front writer, -1 none
    int events;                   // index of who hears the events besides "events all"
};

const FrontCase FRONT_CASES[] = {
    {{"nobody"}, {}, -1, -1},
    {{"the_only_writer"}, {{0, false}, {0, true}, {0, false}}, 1, 1},
    {{"the_highest_priority_even_if_first"}, {{5, true}, {3, true}, {4, true}}, 0, 0},
    {{"between_equals_the_last_to_connect"}, {{5, true}, {5, true}, {2, true}}, 1, 1},
    // A higher priority that has written nothing is in front of nobody.
    {{"one_that_has_not_written_is_not_in_front"}, {{1, true}, {9, false}}, 0, 0},
    {{"nobody_has_written_the_highest_priority_hears"}, {{1, false}, {7, false}, {3, false}},
     -1, 1},
    {{"nobody_has_written_between_equals_the_last"}, {{4, false}, {4, false}, {2, false}},
     -1, 1},
    {{"the_gone_are_nobody"}, {{1, true}, {9, true, true}, {9, false, true}}, 0, 0},
};

class Front : public ::testing::TestWithParam<FrontCase> {};

TEST_P(Front, WhoIsInFront)
{
    const FrontCase& row = GetParam();
    ClientTable table;
    for (std::size_t i = 0; i < row.clients.size(); ++i) {
        auto client = std::make_unique<Client>();
        client->order = i;
        client->priority = row.clients[i].priority;
        client->wrote = row.clients[i].wrote;
        client->gone = row.clients[i].gone;
        table.push_back(std::move(client));
    }
    auto index = [&](const Client* found) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i].get() == found) {
                return int(i);
            }
        }
        return -1;
    };
    EXPECT_EQ(index(paneld::front_writer(table)), row.front);
    EXPECT_EQ(index(paneld::events_front(table)), row.events);
}

INSTANTIATE_TEST_SUITE_P(Clients, Front, ::testing::ValuesIn(FRONT_CASES), by_name);

// --- The clients over sockets ---

// One client's end of its connection.
struct Peer {
    int fd = -1;
    std::string heard;  // everything read so far

    ~Peer()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    void send(const std::string& text) const
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
    }
    // Reads what has come; false once the daemon has closed the connection.
    bool take()
    {
        char chunk[65536];
        for (;;) {
            ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                heard.append(chunk, std::size_t(got));
                continue;
            }
            return got < 0;
        }
    }
    std::string said()
    {
        take();
        return heard;
    }
    // What came since the last call.
    std::string fresh()
    {
        take();
        std::string text = heard.substr(seen);
        seen = heard.size();
        return text;
    }
    void end_input() const { shutdown(fd, SHUT_WR); }

    std::size_t seen = 0;
};

// The daemon without its device and socket: the link on a fake line, the clients, and
// the loop's steps, a millisecond each. The loop acts only when its poll() would have
// returned: a client's socket ready, a byte of the panel's come, the port writable with
// a frame on its way, the link's own wake due.
struct Daemon : paneld::Reports {
    // check: the --check period in whole seconds; the link takes milliseconds.
    explicit Daemon(int check = 5)
        : link(line, clock, *this, int64_t(check) * 1000), clients(link)
    {
    }

    fake::Clock clock;
    fake::Line line{clock};
    paneld::Link link;
    paneld::Clients clients;
    std::vector<std::unique_ptr<Peer>> peers;

    void back(uint16_t) override { clients.panel_back(); }
    void answered(uint16_t id) override { clients.answered(id); }
    void gone() override { clients.panel_gone(); }
    void no_answer() override { clients.no_answer(); }
    void switched(uint8_t state) override { clients.switched(state); }
    void shows(uint64_t change) override { clients.shows(change); }
    void port_failed(int) override {}

    // The panel readied and answered.
    void start()
    {
        link.opened();
        settle();
        run(400);
        ASSERT_EQ(link.state(), PanelState::present);
    }
    Peer& connect()
    {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        auto peer = std::make_unique<Peer>();
        peer->fd = ends[1];
        clients.add(ends[0]);
        peers.push_back(std::move(peer));
        settle();
        return *peers.back();
    }
    void step()
    {
        std::vector<pollfd> looks;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            looks.push_back(clients.look(i, false));
        }
        int ready = poll(looks.data(), looks.size(), 0);
        ASSERT_GE(ready, 0);
        line.deliver();
        bool due = wake >= 0 && wake <= clock.now;
        if (ready == 0 && !line.readable() && !(link.writing() && line.writable()) && !due) {
            return;  // the loop sleeps on
        }
        std::vector<uint8_t> bytes = line.arrived();
        link.received(bytes.data(), bytes.size());
        link.tick();
        for (std::size_t i = 0; i < looks.size(); ++i) {
            clients.serve(i, looks[i].revents);
        }
        settle();
    }
    // The top of the loop: what is due written, and when to wake if nothing comes.
    void settle()
    {
        paneld::settle(link, clients);
        wake = link.next_wake();
    }
    int64_t wake = -1;
    void run(int64_t ms)
    {
        for (int64_t end = clock.now + ms; clock.now < end;) {
            ++clock.now;
            step();
        }
    }
    // Runs until the peer has heard text, at most limit_ms.
    bool run_until_heard(Peer& peer, const std::string& text, int64_t limit_ms = 20000)
    {
        for (int64_t end = clock.now + limit_ms; clock.now < end;) {
            if (peer.said().find(text) != std::string::npos) {
                return true;
            }
            ++clock.now;
            step();
        }
        return peer.said().find(text) != std::string::npos;
    }
    std::vector<std::string> frames() const { return fake::frames_of(line.taken); }
    std::string shown(int line_number) const { return line.panel.lines[line_number]; }
};

// --- Switch events: who hears them ---

struct Listener {
    int priority;
    bool writes;
    const char* events;  // the events line it sends, "" none
};

struct EventCase : NamedCase {
    std::vector<Listener> clients;
    std::vector<bool> hear;
};

const EventCase EVENT_CASES[] = {
    {{"the_front_writer"}, {{5, true, ""}, {9, false, ""}, {1, true, ""}}, {true, false, false}},
    {{"and_those_that_asked_for_all"},
     {{5, true, ""}, {1, false, "events all"}, {1, true, ""}},
     {true, true, false}},
    {{"events_front_takes_it_back"},
     {{5, true, ""}, {1, false, "events all\nevents front"}},
     {true, false}},
    {{"nobody_wrote_the_highest"}, {{2, false, ""}, {7, false, ""}, {7, false, ""}},
     {false, false, true}},
};

class Events : public ::testing::TestWithParam<EventCase> {};

TEST_P(Events, WhoHearsThePress)
{
    const EventCase& row = GetParam();
    Daemon daemon;
    daemon.start();
    std::vector<Peer*> peers;
    for (const Listener& who : row.clients) {
        Peer& peer = daemon.connect();
        peer.send("priority " + std::to_string(who.priority) + "\n" +
                  (who.writes ? "0 text\n" : "") + who.events + (*who.events ? "\n" : ""));
        peers.push_back(&peer);
    }
    daemon.run(50);
    for (Peer* peer : peers) {
        ASSERT_EQ(peer->fresh(), "id 42\n");
    }
    daemon.line.panel.press(daemon.clock.now * fake::US_PER_MS, SWITCH_SW0);
    daemon.run(100);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(peers[i]->fresh(), row.hear[i] ? "pressed 0\n" : "") << "client " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, Events, ::testing::ValuesIn(EVENT_CASES), by_name);

TEST(ClientsGreeting, ASwitchHeldDownIsToldAfterTheId)
{
    Daemon daemon;
    daemon.start();
    daemon.line.panel.press(daemon.clock.now * fake::US_PER_MS, SWITCH_SW1);
    daemon.run(100);
    Peer& late = daemon.connect();
    EXPECT_EQ(late.said(), "id 42\npressed 1\n");
}

// --- The next client drawn at once ---

enum class Leaves { closes, is_dropped, lowers_its_priority };

struct LeaveCase : NamedCase {
    Leaves how;
};

const LeaveCase LEAVE_CASES[] = {
    {{"closes"}, Leaves::closes},
    {{"is_dropped"}, Leaves::is_dropped},
    {{"lowers_its_priority"}, Leaves::lowers_its_priority},
};

class NextFront : public ::testing::TestWithParam<LeaveCase> {};

// With --check 0 nothing else wakes the daemon: the next lines go out as soon as the
// line is free.
TEST_P(NextFront, DrawnAtOnce)
{
    Daemon daemon(0);
    daemon.start();
    Peer& behind = daemon.connect();
    behind.send("priority 5\n0 behind\n1 below\n");
    daemon.run(300);
    Peer& front = daemon.connect();
    front.send("priority 9\n0 front\n1 line\n");
    daemon.run(300);
    ASSERT_EQ(daemon.shown(0), "front");
    switch (GetParam().how) {
    case Leaves::closes:
        close(front.fd);
        front.fd = -1;
        break;
    case Leaves::is_dropped:
        // Events it never reads, past the bound.
        for (int turn = 0; turn < 2000 && daemon.clients.size() == 2; ++turn) {
            daemon.clients.switched(turn % 2 ? SWITCH_NONE : SWITCH_SW0);
            daemon.settle();
        }
        ASSERT_EQ(daemon.clients.size(), 1u);
        break;
    case Leaves::lowers_its_priority:
        front.send("priority 1\n");
        break;
    }
    daemon.step();
    daemon.step();
    // One frame's time for each line, with a margin: 0 "behind", 1 "below".
    daemon.run(2 * (4 + 6) * paneld::BYTE_MICROS / 1000 + 20);
    EXPECT_EQ(daemon.shown(0), "behind");
    EXPECT_EQ(daemon.shown(1), "below");
}

INSTANTIATE_TEST_SUITE_P(Clients, NextFront, ::testing::ValuesIn(LEAVE_CASES), by_name);

TEST(ClientsFront, TheOldFrontsQueueIsNotPlayedOut)
{
    Daemon daemon;
    daemon.start();
    Peer& old_front = daemon.connect();
    std::string texts;
    for (int turn = 0; turn < 10; ++turn) {
        texts += "0 old " + std::to_string(turn) + "\n";
    }
    old_front.send(texts);
    daemon.step();
    Peer& next = daemon.connect();
    next.send("priority 3\n0 new\n");
    daemon.run(2000);
    std::vector<std::string> frames = daemon.frames();
    // The readying, the old front's first text (under way when the new one came), then
    // the new front's lines alone.
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[3], "0:old 0");
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 4, frames.end()),
              std::vector<std::string>{"0:new"});
    EXPECT_EQ(daemon.shown(0), "new");
}

// --- Told front and behind ---

// One step of a row: what a client sends ("" closes it), and what the first client,
// the one that asks, hears after it.
struct FrontStep {
    std::size_t who;
    const char* sends;
    const char* first_hears;
};

struct TellCase : NamedCase {
    std::size_t clients;
    std::vector<FrontStep> steps;
};

const TellCase TELL_CASES[] = {
    {{"not_written_is_behind"}, 1, {{0, "tell front\n", "behind\n"}}},
    {{"written_is_front"}, 1, {{0, "0 a\ntell front\n", "front\n"}}},
    {{"comes_in_front_with_its_first_line"}, 1,
     {{0, "tell front\n", "behind\n"}, {0, "1 a\n", "front\n"}, {0, "0 b\n", ""}}},
    {{"a_higher_writer_takes_the_front_and_leaves"}, 2,
     {{0, "priority 3\n0 a\ntell front\n", "front\n"},
      {1, "priority 9\n", ""},  // no line yet: in front of nobody
      {1, "0 b\n", "behind\n"},
      {1, "1 c\n", ""},
      {1, "", "front\n"}}},
    {{"a_higher_one_lowers_its_priority"}, 2,
     {{0, "priority 3\n0 a\ntell front\n", "front\n"},
      {1, "priority 9\n0 b\n", "behind\n"},
      {1, "priority 1\n", "front\n"}}},
    {{"an_equal_that_connected_later"}, 2,
     {{0, "0 a\ntell front\n", "front\n"}, {1, "0 b\n", "behind\n"}}},
    {{"its_own_priority_raised"}, 2,
     {{1, "priority 5\n0 b\n", ""},
      {0, "0 a\ntell front\n", "behind\n"},
      {0, "priority 6\n", "front\n"},
      {0, "priority 5\n", "behind\n"}}},
    {{"never_asked_told_nothing"}, 2,
     {{0, "priority 3\n0 a\n", ""}, {1, "priority 9\n0 b\n", ""}, {1, "", ""}}},
};

class TellFront : public ::testing::TestWithParam<TellCase> {};

TEST_P(TellFront, FrontAndBehindAtEachChange)
{
    Daemon daemon;
    daemon.start();
    std::vector<Peer*> peers;
    for (std::size_t i = 0; i < GetParam().clients; ++i) {
        peers.push_back(&daemon.connect());
    }
    daemon.run(20);
    for (Peer* peer : peers) {
        ASSERT_EQ(peer->fresh(), "id 42\n");
    }
    for (const FrontStep& step : GetParam().steps) {
        Peer& peer = *peers[step.who];
        if (*step.sends) {
            peer.send(step.sends);
        } else {
            close(peer.fd);
            peer.fd = -1;
        }
        daemon.run(50);
        EXPECT_EQ(peers[0]->fresh(), step.first_hears)
            << "after client " << step.who << " sent \"" << step.sends << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, TellFront, ::testing::ValuesIn(TELL_CASES), by_name);

// --- sync ---

// A sync is answered once its frames have left the port: 8 ms a byte, as on the line.
TEST(ClientsSync, AnsweredOnceTheFramesHaveLeftThePort)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    peer.fresh();
    peer.send("0 AAAA\n0 BBBB\n0 AAAA\nsync\n");
    daemon.step();
    int64_t sent = daemon.clock.now;
    ASSERT_TRUE(daemon.run_until_heard(peer, "synced\n"));
    // Three frames of 8 bytes each.
    EXPECT_GE((daemon.clock.now - sent) * 1000, 3 * 8 * paneld::BYTE_MICROS);
    EXPECT_EQ(daemon.line.leaving.size(), 0u);
    std::vector<std::string> frames = daemon.frames();
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 3, frames.end()),
              (std::vector<std::string>{"0:AAAA", "0:BBBB", "0:AAAA"}));
}

TEST(ClientsSync, AfterTheIdAnswer)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    peer.fresh();
    peer.send("id\nsync\n");
    ASSERT_TRUE(daemon.run_until_heard(peer, "synced\n"));
    EXPECT_EQ(peer.fresh(), "id 42\nsynced\n");
}

TEST(ClientsSync, IdThenTheEndOfInputIsAnswered)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    peer.fresh();
    peer.send("id\n");
    peer.end_input();
    daemon.run(500);
    EXPECT_EQ(peer.fresh(), "id 42\n");
}

// More syncs than may wait: the client is read no further until some are answered, and
// every one is answered.
TEST(ClientsSync, ManyWaitingHoldTheReadingNotTheCommands)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    peer.fresh();
    daemon.line.stalled = true;
    std::string pairs;
    for (int turn = 0; turn < 200; ++turn) {
        pairs += std::to_string(turn % 2) + " text " + std::to_string(turn) + "\nsync\n";
    }
    peer.send(pairs);
    daemon.run(200);
    daemon.line.stalled = false;
    daemon.run(30000);
    std::string heard;
    for (int turn = 0; turn < 100; ++turn) {
        heard += peer.fresh();
        daemon.run(10);
    }
    std::string all_synced;
    for (int turn = 0; turn < 200; ++turn) {
        all_synced += "synced\n";
    }
    EXPECT_EQ(heard, all_synced);
    EXPECT_EQ(daemon.shown(0), "text 198");
    EXPECT_EQ(daemon.shown(1), "text 199");
}

// --- Answers, and a client that reads nothing ---

// A client that reads only once it has written everything: its answers wait, it is not
// dropped, and every one comes.
TEST(ClientsAnswers, CountAsNoFailureToRead)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    peer.fresh();
    std::string bad;
    for (int turn = 0; turn < 300; ++turn) {
        bad += "\n";
    }
    peer.send("0 hello\n" + bad + "1 world\nsync\n");
    daemon.run(200);
    std::string heard;
    for (int turn = 0; turn < 200 && heard.find("synced\n") == std::string::npos; ++turn) {
        heard += peer.fresh();
        daemon.run(10);
    }
    std::string wanted;
    for (int line = 2; line < 302; ++line) {
        wanted += "error line " + std::to_string(line) +
                  ": not a command (0 TEXT, 1 TEXT, priority N, events all|front, id, "
                  "sync, tell front), nothing sent\n";
    }
    EXPECT_EQ(heard, wanted + "synced\n");
    EXPECT_EQ(daemon.shown(1), "world");
}

// The bound on what waits unread beyond the socket: 4096 bytes of events.
TEST(ClientsAnswers, AClientThatReadsNothingIsDroppedAtTheBound)
{
    Daemon daemon;
    daemon.start();
    Peer& sleeper = daemon.connect();
    sleeper.send("events all\n");
    daemon.run(10);
    const std::string event = "pressed 0\n";
    std::size_t told = sleeper.said().size();  // its greeting
    bool dropped = false;
    for (int turn = 0; turn < 20000 && !dropped; ++turn) {
        daemon.clients.switched(SWITCH_SW0);
        told += event.size();
        daemon.settle();
        daemon.step();
        dropped = daemon.clients.size() == 0;
    }
    ASSERT_TRUE(dropped);
    told -= event.size();  // the one that would have gone past the bound
    std::string got = sleeper.said();
    EXPECT_FALSE(sleeper.take());  // closed
    std::size_t waited = told - got.size();
    EXPECT_LE(waited, paneld::CLIENT_PENDING_MAX);
    EXPECT_GT(waited, paneld::CLIENT_PENDING_MAX - event.size());
}

// --- The hold-back: the front client's texts wait for the line ---

TEST(ClientsHoldBack, SixteenTextsWaitThenTheClientIsReadNoFurther)
{
    Daemon daemon;
    daemon.start();
    Peer& peer = daemon.connect();
    daemon.line.stalled = true;
    std::string texts;
    for (int turn = 0; turn < 100; ++turn) {
        texts += "0 text " + std::to_string(turn) + "\n";
    }
    peer.send(texts);
    std::size_t most = 0;
    for (int turn = 0; turn < 200; ++turn) {
        daemon.step();
        most = std::max(most, daemon.link.queued());
    }
    EXPECT_LE(most, paneld::QUEUED_MAX);
    EXPECT_GE(most, paneld::QUEUED_MAX - 1);
    daemon.line.stalled = false;
    daemon.run(30000);
    EXPECT_EQ(daemon.shown(0), "text 99");
    // Every text, one frame each, in order (between the checks).
    std::vector<std::string> drawn;
    for (const auto& frame : daemon.frames()) {
        if (frame.rfind("0:", 0) == 0) {
            drawn.push_back(frame);
        }
    }
    ASSERT_EQ(drawn.size(), 100u);
    for (int turn = 0; turn < 100; ++turn) {
        EXPECT_EQ(drawn[std::size_t(turn)], "0:text " + std::to_string(turn));
    }
}

// --- id ---

TEST(ClientsId, WhileTheDeviceIsGoneAnsweredPanelGone)
{
    Daemon daemon;
    Peer& peer = daemon.connect();
    EXPECT_EQ(peer.fresh(), "panel gone\n");
    peer.send("id\n");
    daemon.run(10);
    EXPECT_EQ(peer.fresh(), "panel gone\n");
}

// --check 0: a panel that went silent is asked again when a client asks, and comes back.
TEST(ClientsId, WithCheck0ASilentPanelIsAsked)
{
    Daemon daemon(0);
    daemon.line.panel.powered = false;
    daemon.link.opened();
    Peer& peer = daemon.connect();
    daemon.run(2000);
    EXPECT_EQ(peer.fresh(), "panel gone\n");
    peer.send("id\n");
    daemon.run(1500);
    EXPECT_EQ(peer.fresh(), "panel gone\n");  // still off: asked, and no answer
    daemon.line.panel.powered = true;
    peer.send("0 hello\nid\nsync\n");
    daemon.run(1500);
    // The panel's own return, then the answer to the id.
    EXPECT_EQ(peer.fresh(), "panel back\nid 42\nid 42\nsynced\n");
    EXPECT_EQ(daemon.shown(0), "hello");
}

}  // namespace
