// The client library of paneld's protocol, with this test as the daemon: a listener on a
// Unix socket in a folder of its own, accepted connections it writes to as it likes.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/protocol.h"
#include "platform/native/statuses.h"
#include "tests/named_case.h"

namespace {

using paneld_client::Attempt;
using paneld_client::Backoff;
using paneld_client::Connect;
using paneld_client::Connection;
using paneld_protocol::Heard;
using Kind = paneld_protocol::Heard::Kind;

// Every wait of this test ends by then.
constexpr int WAIT_MS = 5000;

// Gives a test its own folder under /tmp and removes it, with what is in it, when the object ends.
// Sockets and files made through it have to be released first, so it is declared ahead of what
// uses them.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp writes the six X's over in place, so this has to be a writable array; path_
        // takes its copy after the call, once the real name is there.
        char pattern[] = "/tmp/client_test.XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        path_ = pattern;
    }
    ~TempFolder()
    {
        // The overload with an error code reports a failed removal without throwing. An exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Gives a plain string, not a filesystem path, so a reason can be built by adding text to it,
    // and a name keeps its full length even with a zero byte inside.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Owns one descriptor, -1 for none. Declaring the moves takes the copies away, so two objects
// cannot close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor closes nothing.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swaps instead of closing: the descriptor held before goes to the other object and is closed
    // when that one ends. For a temporary, as in daemon = accepted(listener), that is the end of
    // the statement.
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // May be called again: fd_ goes to -1 after the close, so a number the system has since given
    // to another file is not closed by mistake. Tests call it to end the daemon's side early.
    void reset()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_;
};

// A path that does not fit sun_path is cut, not refused. The address starts zeroed and at most
// size - 1 bytes are copied, so the name stays zero-terminated. The tests bind short names such as
// /tmp/client_test.XXXXXX/s, 25 bytes.
sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// A bound socket at path; listening with backlog unless backlog < 0.
Fd bound_socket(const std::string& path, int backlog)
{
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address = address_of(path);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (backlog >= 0) {
        EXPECT_EQ(listen(fd.get(), backlog), 0);
    }
    return fd;
}

// The daemon's end of one connection, taken within the bound.
Fd accepted(const Fd& listener)
{
    pollfd wait{listener.get(), POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, WAIT_MS), 1);
    return Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// MSG_NOSIGNAL turns a write to a closed peer into an error the assertion shows; without it
// SIGPIPE would end the program. The assertion leaves this function, not the test that called it.
void say(const Fd& daemon, const std::string& text)
{
    ASSERT_EQ(send(daemon.get(), text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// What the daemon's end has been sent so far.
std::string taken(const Fd& daemon)
{
    std::string got;
    char chunk[4096];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return -1 at once, so the loop ends there just as it
        // does at 0, when the client has closed. The caller cannot tell the two apart.
        ssize_t n = recv(daemon.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) {
            return got;
        }
        got.append(chunk, std::size_t(n));
    }
}

// The client's loop: polls and services until done() or the connection is lost, within
// the bound; what it heard is kept.
struct Loop {
    // A reference, so the connection must outlive the loop and the tests can act on it between
    // turns.
    Connection& connection;
    std::vector<Heard> heard;
    bool lost = false;

    // done() is asked before each poll, so a condition that already holds costs no wait. Running
    // out of turns or losing the connection ends the loop without a failure: the caller must check
    // heard or lost afterwards. Only a poll that fails or hears nothing for WAIT_MS is reported
    // here.
    void until(const std::function<bool()>& done)
    {
        for (int turns = 0; turns < 1000 && !done() && !lost; ++turns) {
            // The events are asked for again each turn because they change: POLLOUT is wanted
            // while something waits to be sent and dropped once the queue is empty.
            pollfd wait{connection.fd(), connection.poll_events(), 0};
            ASSERT_GE(poll(&wait, 1, WAIT_MS), 0);
            if (wait.revents == 0) {
                ADD_FAILURE() << "nothing came within " << WAIT_MS << " ms";
                return;
            }
            lost = !connection.service(wait.revents, [&](const Heard& h) { heard.push_back(h); });
        }
    }
    // One turn of the loop, for what the daemon has sent by now.
    void turn()
    {
        // done() says false on the first call and true on the second, so exactly one poll and one
        // service run between them. Something must already be on its way, or the poll waits its
        // full time and fails; a partial line is enough.
        std::size_t had = heard.size();
        bool once = false;
        until([&] {
            bool done = once;
            once = true;
            return done && heard.size() >= had;
        });
    }
    // One service can deliver several lines, so more than count may be there on return. Tests that
    // need an exact number check the size themselves.
    void until_heard(std::size_t count)
    {
        until([&] { return heard.size() >= count; });
    }
};

// ---- connecting: the attempt's result, its reason, its status ----

struct ConnectCase : NamedCase {
    // Makes what the path leads to in the folder, and gives the path (held: keep).
    std::function<std::string(const TempFolder&, std::vector<Fd>& keep)> make;
    Connect result;
    int status;
    // What follows the path in the reason; the test puts the path in front.
    const char* reason_end;
};

// Each row prepares the folder and names the path to try. A path with nothing at it and a socket
// nobody listens on both give no_daemon; something there that is no socket gives not_a_socket. A
// path of 120 letters and more exceeds sun_path, 108 bytes on Linux, and has a result of its own
// but the same status as no_daemon.
const ConnectCase CONNECT_CASES[] = {
    {{"listening"},
     [](const TempFolder& folder, std::vector<Fd>& keep) {
         // Held in keep, the listener stays open until the attempt is over. Its backlog lets
         // connect() succeed though nobody accepts.
         keep.push_back(bound_socket(folder / "s", 4));
         return folder / "s";
     },
     Connect::connected, 0, ": connected"},
    {{"missing_path"}, [](const TempFolder& folder, std::vector<Fd>&) { return folder / "none"; },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"missing_folder"},
     [](const TempFolder& folder, std::vector<Fd>&) { return folder / "none/s"; },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"empty_path"}, [](const TempFolder&, std::vector<Fd>&) { return std::string(); },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"regular_file"},
     [](const TempFolder& folder, std::vector<Fd>&) {
         std::ofstream(folder / "file") << "not a socket\n";
         return folder / "file";
     },
     Connect::not_a_socket, STATUS_NOT_SERIAL, ": not a socket"},
    {{"folder"},
     [](const TempFolder& folder, std::vector<Fd>&) {
         std::filesystem::create_directory(folder / "dir");
         return folder / "dir";
     },
     Connect::not_a_socket, STATUS_NOT_SERIAL, ": not a socket"},
    {{"dev_null"}, [](const TempFolder&, std::vector<Fd>&) { return std::string("/dev/null"); },
     Connect::not_a_socket, STATUS_NOT_SERIAL, ": not a socket"},
    {{"file_as_folder"},
     [](const TempFolder& folder, std::vector<Fd>&) {
         // A regular file stands where the path needs a folder. The system reports that
         // differently from a missing file, yet the result is to be no_daemon, since the path
         // leads to nothing.
         std::ofstream(folder / "file") << "x";
         return folder / "file/s";
     },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"socket_left_behind"},
     [](const TempFolder& folder, std::vector<Fd>&) {
         bound_socket(folder / "s", 4);  // closed at once: its file stays
         return folder / "s";
     },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"socket_not_listening"},
     [](const TempFolder& folder, std::vector<Fd>& keep) {
         // Kept open this time, so the refusal comes from the missing listen() and not from a
         // closed socket.
         keep.push_back(bound_socket(folder / "s", -1));
         return folder / "s";
     },
     Connect::no_daemon, STATUS_NO_DEVICE, ": no daemon listening"},
    {{"path_too_long"},
     [](const TempFolder& folder, std::vector<Fd>&) { return folder / std::string(120, 's'); },
     Connect::too_long, STATUS_NO_DEVICE, ": the socket's path is too long"},
    {{"path_with_a_zero_byte"},
     [](const TempFolder& folder, std::vector<Fd>& keep) {
         // A real listener waits at "s": a client that took the path as a C string would stop at
         // the zero byte and connect there. The row expects a refusal instead.
         keep.push_back(bound_socket(folder / "s", 4));
         // The length is given because the literal would otherwise end at its zero byte; the name
         // is the three bytes s, 0, x.
         return folder / std::string("s\0x", 3);
     },
     Connect::too_long, STATUS_NO_DEVICE, ": the socket's path is too long"},
};

class ConnectTable : public testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectTable, ResultReasonAndStatus)
{
    const ConnectCase& c = GetParam();
    TempFolder folder;
    // Declared after the folder, so the sockets close before the folder is removed.
    std::vector<Fd> keep;
    std::string path = c.make(folder, keep);
    Connection connection(path);
    Attempt attempt = connection.connect();
    // Compared as int, so a mismatch prints as numbers; the reason is added to it.
    EXPECT_EQ(int(attempt.result), int(c.result)) << attempt.reason;
    EXPECT_EQ(attempt.reason, path + c.reason_end);
    EXPECT_EQ(paneld_client::exit_status(attempt.result), c.status);
    EXPECT_EQ(connection.open(), c.result == Connect::connected);
    EXPECT_EQ(connection.open(), connection.fd() >= 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, ConnectTable, testing::ValuesIn(CONNECT_CASES), by_name);

// How many connections a backlog of 0 holds is the system's affair, so the test connects until one
// attempt is turned away, 16 at most. The earlier connections stay in the vector, and its last
// element is the one found busy.
TEST(Connect, AFullBacklogIsBusyAndTheNextTryConnects)
{
    TempFolder folder;
    Fd listener = bound_socket(folder / "s", 0);
    std::vector<std::unique_ptr<Connection>> waiting;
    Attempt attempt;
    for (int tries = 0; tries < 16; ++tries) {
        waiting.push_back(std::make_unique<Connection>(folder / "s"));
        attempt = waiting.back()->connect();
        if (attempt.result != Connect::connected) {
            break;
        }
    }
    ASSERT_EQ(int(attempt.result), int(Connect::busy)) << attempt.reason;
    EXPECT_FALSE(waiting.back()->open());
    EXPECT_EQ(paneld_client::exit_status(Connect::busy), STATUS_DEVICE_IN_USE);
    EXPECT_EQ(attempt.reason, folder / "s" + ": the daemon takes no more connections for now");
    // Taken from the backlog, the one that was busy gets in.
    Fd first = accepted(listener);
    // The same object tries again: a busy attempt must leave it able to connect.
    EXPECT_EQ(int(waiting.back()->connect().result), int(Connect::connected));
}

TEST(Connect, NoPermissionOnTheSocket)
{
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may connect to any socket";
    }
    TempFolder folder;
    Fd listener = bound_socket(folder / "s", 4);
    // On Linux, connecting needs write permission on the socket's file, so mode 0 shuts out even
    // its owner.
    ASSERT_EQ(chmod((folder / "s").c_str(), 0), 0);
    Connection connection(folder / "s");
    Attempt attempt = connection.connect();
    EXPECT_EQ(int(attempt.result), int(Connect::no_permission));
    EXPECT_EQ(paneld_client::exit_status(attempt.result), STATUS_NO_PERMISSION);
}

// Checks the mapping alone: no row of the table ends in failed, and the permission test is skipped
// for root.
TEST(Connect, TheOtherResultsHaveTheirStatuses)
{
    EXPECT_EQ(paneld_client::exit_status(Connect::no_permission), STATUS_NO_PERMISSION);
    EXPECT_EQ(paneld_client::exit_status(Connect::failed), STATUS_DEVICE_SETUP);
}

// ---- the daemon's lines ----

struct HeardCase : NamedCase {
    // The line as it is after splitting, without its line feed.
    const char* line;
    Kind kind;
    // 0 where the line carries no number, so Kind has to tell "id none" from "id 0".
    long number;
    const char* text;
};

// Numbers are read strictly: an id is 0 to 65535 with no sign, leading zero or trailing blank. A
// line that misses its form by one byte becomes other, with the whole line as its text, so nothing
// is lost when it is passed on. "error line x: why" is other too, not a refusal, although it
// starts with "error ".
const HeardCase HEARD_CASES[] = {
    {{"id"}, "id 42", Kind::id, 42, ""},
    {{"id_0"}, "id 0", Kind::id, 0, ""},
    {{"id_65535"}, "id 65535", Kind::id, 65535, ""},
    {{"id_none"}, "id none", Kind::id_none, 0, ""},
    {{"id_too_big"}, "id 65536", Kind::other, 0, "id 65536"},
    {{"id_negative"}, "id -1", Kind::other, 0, "id -1"},
    {{"id_leading_zero"}, "id 042", Kind::other, 0, "id 042"},
    {{"id_empty"}, "id ", Kind::other, 0, "id "},
    {{"id_trailing_blank"}, "id 42 ", Kind::other, 0, "id 42 "},
    {{"pressed_0"}, "pressed 0", Kind::pressed, 0, ""},
    {{"pressed_1"}, "pressed 1", Kind::pressed, 1, ""},
    {{"pressed_2"}, "pressed 2", Kind::other, 0, "pressed 2"},
    {{"released"}, "released", Kind::released, 0, ""},
    {{"panel_gone"}, "panel gone", Kind::panel_gone, 0, ""},
    {{"panel_back"}, "panel back", Kind::panel_back, 0, ""},
    {{"synced"}, "synced", Kind::synced, 0, ""},
    {{"front"}, "front", Kind::front, 0, ""},
    {{"behind"}, "behind", Kind::behind, 0, ""},
    {{"front_with_a_blank"}, "front ", Kind::other, 0, "front "},
    {{"synced_with_return"}, "synced\r", Kind::other, 0, "synced\r"},
    {{"error_line"}, "error line 3: not a command (0 TEXT or 1 TEXT), nothing sent",
     Kind::error_line, 3, "not a command (0 TEXT or 1 TEXT), nothing sent"},
    {{"error_line_with_colons"}, "error line 12: a: b", Kind::error_line, 12, "a: b"},
    {{"error_line_without_number"}, "error line x: why", Kind::other, 0, "error line x: why"},
    {{"refused"}, "error too many clients (at most 16)", Kind::refused, 0,
     "too many clients (at most 16)"},
    {{"empty"}, "", Kind::other, 0, ""},
    {{"a_word_of_another"}, "hello", Kind::other, 0, "hello"},
};

class HeardTable : public testing::TestWithParam<HeardCase> {};

TEST_P(HeardTable, Read)
{
    const HeardCase& c = GetParam();
    Heard heard = paneld_protocol::heard(c.line);
    EXPECT_EQ(int(heard.kind), int(c.kind));
    EXPECT_EQ(heard.number, c.number);
    EXPECT_EQ(heard.text, c.text);
    // What a client passes on is the line it heard.
    EXPECT_EQ(paneld_protocol::line_of(heard), c.line);
}

INSTANTIATE_TEST_SUITE_P(Lines, HeardTable, testing::ValuesIn(HEARD_CASES), by_name);

TEST(Protocol, TheLinesAClientSends)
{
    EXPECT_EQ(paneld_protocol::text_line(0, "hello"), "0 hello\n");
    EXPECT_EQ(paneld_protocol::text_line(1, ""), "1 \n");
    // Cut as paneld cuts: 255 bytes; and never a line feed, which would make the rest of
    // the text a command.
    EXPECT_EQ(paneld_protocol::text_line(1, std::string(300, 'x')),
              "1 " + std::string(255, 'x') + "\n");
    // The text ends at the line feed: "id" is dropped, not sent as a second command.
    EXPECT_EQ(paneld_protocol::text_line(0, "a\nid"), "0 a\n");
    EXPECT_EQ(paneld_protocol::priority_line(5), "priority 5\n");
    EXPECT_EQ(paneld_protocol::priority_line(99), "priority 99\n");
}

// ---- a connection with this test as its daemon ----

class Connected : public testing::Test {
protected:
    // The kernel completes connect() from the backlog, so a single thread can connect first and
    // accept after. A fatal failure here keeps the test's body from running.
    void SetUp() override
    {
        listener = bound_socket(folder / "s", 4);
        ASSERT_EQ(int(connection.connect().result), int(Connect::connected));
        daemon = accepted(listener);
        ASSERT_GE(daemon.get(), 0);
    }

    // The order of these members matters: connection takes its path from folder, and loop refers
    // to connection. They are destroyed in reverse, so the folder goes last.
    TempFolder folder;
    Fd listener;
    // Only given its path here; the socket at that path does not exist until SetUp binds it.
    Connection connection{folder / "s"};
    Fd daemon;
    Loop loop{connection, {}};
};

// The cuts fall inside a number, inside a word and after a word: "id 4", "2\npressed", " 1\nrel",
// "eased\n". A client that took each read as a line would hear 4 in place of 42.
TEST_F(Connected, LinesSplitAcrossReadsComeWhole)
{
    say(daemon, "id 4");
    loop.turn();
    EXPECT_TRUE(loop.heard.empty());
    EXPECT_FALSE(connection.greeted());
    say(daemon, "2\npressed");
    loop.until_heard(1);
    say(daemon, " 1\nrel");
    loop.until_heard(2);
    say(daemon, "eased\n");
    loop.until_heard(3);
    ASSERT_EQ(loop.heard.size(), 3u);
    EXPECT_EQ(int(loop.heard[0].kind), int(Kind::id));
    EXPECT_EQ(loop.heard[0].number, 42);
    EXPECT_EQ(int(loop.heard[1].kind), int(Kind::pressed));
    EXPECT_EQ(loop.heard[1].number, 1);
    EXPECT_EQ(int(loop.heard[2].kind), int(Kind::released));
    EXPECT_TRUE(connection.greeted());
    EXPECT_FALSE(loop.lost);
}

TEST_F(Connected, ManyLinesInOneRead)
{
    // 100 lines of 10 bytes and 100 of 9, so 1900 bytes in a single send.
    std::string lines;
    for (int i = 0; i < 200; ++i) {
        lines += i % 2 ? "released\n" : "pressed 0\n";
    }
    say(daemon, lines);
    loop.until_heard(200);
    EXPECT_EQ(loop.heard.size(), 200u);
}

TEST_F(Connected, ALineLongerThanTheMostIsDroppedWhole)
{
    const std::size_t most = Connection::LINE_BYTES_MAX;
    say(daemon, std::string(most, 'a') + "\n");  // the longest kept
    // The complete "synced" gives the test something to wait for, while the b's remain behind as a
    // started line.
    say(daemon, "synced\n" + std::string(most / 2, 'b'));
    loop.until_heard(2);
    say(daemon, std::string(most / 2 + 1, 'b'));  // one byte too many, across reads
    loop.turn();
    // Far more of the same overlong line: dropping has to last over further reads until the line
    // feed. If one turn does not read it all, until_heard below takes the rest.
    say(daemon, std::string(3 * most, 'c'));
    loop.turn();
    say(daemon, "ccc\npanel gone\n");
    loop.until_heard(3);
    ASSERT_EQ(loop.heard.size(), 3u);
    EXPECT_EQ(loop.heard[0].text, std::string(most, 'a'));
    EXPECT_EQ(int(loop.heard[1].kind), int(Kind::synced));
    // Third in the list, so neither the b's nor the "ccc" that ended the dropped line was reported
    // as a line of its own.
    EXPECT_EQ(int(loop.heard[2].kind), int(Kind::panel_gone));
}

TEST_F(Connected, TheGreetingIsAnIdOrPanelGone)
{
    say(daemon, "panel back\nsynced\n");
    loop.until_heard(2);
    EXPECT_FALSE(connection.greeted());
    say(daemon, "panel gone\n");
    loop.until_heard(3);
    EXPECT_TRUE(connection.greeted());
    // A new connection is not greeted until its own first line.
    ASSERT_EQ(int(connection.connect().result), int(Connect::connected));
    // The second connection sits unaccepted in the listener's backlog, so nothing can have been
    // said on it.
    EXPECT_FALSE(connection.greeted());
}

// send() and sync() only queue, in one order; the bytes leave when the loop services the
// connection. The "id 7" between the two answers must not count as one, so two syncs sent meet two
// answered.
TEST_F(Connected, SyncsSentAndAnswered)
{
    EXPECT_TRUE(connection.sync());
    EXPECT_TRUE(connection.send(paneld_protocol::text_line(0, "hi")));
    EXPECT_TRUE(connection.sync());
    EXPECT_EQ(connection.poll_events(), POLLIN | POLLOUT);
    loop.until([&] { return connection.waiting() == 0; });
    EXPECT_EQ(connection.poll_events(), POLLIN);
    EXPECT_EQ(taken(daemon), "sync\n0 hi\nsync\n");
    EXPECT_EQ(connection.syncs_sent(), 2u);
    say(daemon, "synced\nid 7\nsynced\n");
    loop.until_heard(3);
    EXPECT_EQ(connection.syncs_answered(), 2u);
}

TEST_F(Connected, TheDaemonsRefusalIsHeardBeforeTheEnd)
{
    say(daemon, "error too many clients (at most 16)\n");
    daemon.reset();
    // done() never holds, so the loop goes on until the connection is lost. Bytes sent before the
    // daemon closed can still be read ahead of the end.
    loop.until([] { return false; });
    EXPECT_TRUE(loop.lost);
    ASSERT_EQ(loop.heard.size(), 1u);
    EXPECT_EQ(int(loop.heard[0].kind), int(Kind::refused));
    EXPECT_EQ(loop.heard[0].text, "too many clients (at most 16)");
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.lost_reason(), "the daemon ended the connection");
}

TEST_F(Connected, AWriteThatFindsTheDaemonGoneStillHearsItsLastLine)
{
    say(daemon, "error too many clients (at most 16)\n");
    daemon.reset();
    // True though the daemon is already gone: queuing does not touch the socket.
    ASSERT_TRUE(connection.send("0 hello\n"));
    // Only the write is asked for: it fails, and what the daemon said is read then.
    std::vector<Heard> heard;
    EXPECT_FALSE(connection.service(POLLOUT, [&](const Heard& h) { heard.push_back(h); }));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(int(heard[0].kind), int(Kind::refused));
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.lost_reason(), "the daemon ended the connection");
}

// Three lines are there to be read and the handler closes on the first. service() must then hand
// over no more of them and return false, and the reason stays empty because the client itself
// ended the connection.
TEST_F(Connected, AHandlerThatClosesEndsTheService)
{
    say(daemon, "id 1\npressed 0\nreleased\n");
    std::vector<Heard> heard;
    pollfd wait{connection.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, WAIT_MS), 1);
    EXPECT_FALSE(connection.service(wait.revents, [&](const Heard& h) {
        heard.push_back(h);
        connection.close();
    }));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_FALSE(connection.open());
    EXPECT_TRUE(connection.lost_reason().empty());
}

// No service runs in between, so the waiting count is exactly what was queued: most - 1, then
// most, which is still allowed. One byte more closes the connection and empties the queue, and
// later sends and syncs are refused.
TEST_F(Connected, SendingPastTheMostWaitingClosesAtOnce)
{
    const std::size_t most = Connection::WAITING_MAX;
    EXPECT_TRUE(connection.send(std::string(most - 1, 'x')));
    EXPECT_TRUE(connection.send("\n"));
    EXPECT_EQ(connection.waiting(), most);
    EXPECT_FALSE(connection.send("y"));
    EXPECT_FALSE(connection.open());
    EXPECT_EQ(connection.waiting(), 0u);
    EXPECT_NE(connection.lost_reason().find("the daemon takes nothing"), std::string::npos);
    EXPECT_FALSE(connection.send("z"));
    EXPECT_FALSE(connection.sync());
}

TEST_F(Connected, ADaemonThatReadsNothingFillsTheSocketAndThenTheQueue)
{
    // 258 bytes with the "0 " and the line feed, so the bound of 100000 turns is about 25.8 MB.
    const std::string line = paneld_protocol::text_line(0, std::string(255, 'x'));
    bool refused = false;
    // The socket holds some hundreds of KiB, then the queue its most: well within this.
    for (int sent = 0; sent < 100000 && !refused; ++sent) {
        refused = !connection.send(line);
        if (!refused) {
            EXPECT_LE(connection.waiting(), Connection::WAITING_MAX);
            // POLLOUT is passed whether or not the socket has room. A full socket must count as
            // nothing sent, not as a loss; the queue then grows by a line each turn until send()
            // refuses.
            ASSERT_TRUE(connection.service(POLLOUT, [](const Heard&) {}));
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(connection.open());
}

// ---- the back-off ----

struct Step {
    enum What { failed, succeeded, lost } what;
    // In the same unit as the two waits given to Backoff below.
    int64_t now;
    int64_t next_at;  // expected after the step
};

struct BackoffCase : NamedCase {
    std::vector<Step> steps;
};

// With 100 as first wait and 1000 as most, failures wait 100, 200, 400, 800, then 1000, not 1600.
// Success alone does not reset this: connections that last 1 keep doubling, as in lost at 102,
// next at 302. One that lasted from 300 to 5000 may retry at once, and its next failure waits 100
// again. Lasting 999 is still too short, so the retry comes at 999 + 100 = 1099.
const BackoffCase BACKOFF_CASES[] = {
    {{"doubles_to_the_most"},
     {{Step::failed, 0, 100},
      {Step::failed, 100, 300},
      {Step::failed, 300, 700},
      {Step::failed, 700, 1500},
      {Step::failed, 1500, 2500},
      {Step::failed, 2500, 3500}}},
    {{"a_lasting_connection_brings_back_at_once"},
     {{Step::failed, 0, 100},
      {Step::failed, 100, 300},
      {Step::succeeded, 300, 300},
      {Step::lost, 5000, 5000},
      {Step::failed, 5000, 5100},
      {Step::failed, 5100, 5300}}},
    {{"a_daemon_that_greets_and_closes_is_backed_off"},
     {{Step::succeeded, 0, 0},
      {Step::lost, 1, 101},
      {Step::succeeded, 101, 101},
      {Step::lost, 102, 302},
      {Step::succeeded, 302, 302},
      {Step::lost, 303, 703},
      {Step::succeeded, 703, 703},
      {Step::lost, 704, 1504},
      {Step::succeeded, 1504, 1504},
      {Step::lost, 1505, 2505}}},
    {{"a_loss_before_the_greeting_is_a_failure"},
     {{Step::lost, 10, 110}, {Step::lost, 110, 310}}},
    {{"lasted_just_short_of_the_most"},
     {{Step::succeeded, 0, 0}, {Step::lost, 999, 1099}}},
};

class BackoffTable : public testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffTable, Waits)
{
    // One object goes through all the steps of a row, so each expected time rests on the steps
    // before it.
    Backoff backoff(100, 1000);
    EXPECT_TRUE(backoff.due(0));
    EXPECT_EQ(backoff.next_at(), 0);
    for (const Step& step : GetParam().steps) {
        switch (step.what) {
        case Step::failed:
            backoff.failed(step.now);
            break;
        case Step::succeeded:
            backoff.succeeded(step.now);
            break;
        case Step::lost:
            backoff.lost(step.now);
            break;
        }
        EXPECT_EQ(backoff.next_at(), step.next_at) << "at " << step.now;
        EXPECT_TRUE(backoff.due(step.next_at));
        // Due exactly at next_at and not one unit earlier. Where the step asks for no wait, there
        // is no earlier moment to check.
        if (step.next_at > step.now) {
            EXPECT_FALSE(backoff.due(step.next_at - 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, BackoffTable, testing::ValuesIn(BACKOFF_CASES), by_name);

}  // namespace
