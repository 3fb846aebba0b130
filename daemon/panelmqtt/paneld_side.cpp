// The paneld side: the connection, what paneld says, the texts paced by sync.
#include "daemon/panelmqtt/paneld_side.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "daemon/common/words.h"
#include "daemon/panelmqtt/program.h"

namespace panelmqtt {
namespace {

// paneld gone: again at once, then after a wait that doubles up to 2 s.
constexpr int64_t PANELD_FIRST_MS = 100;
constexpr int64_t PANELD_MOST_MS = 2000;

}  // namespace

PaneldSide::PaneldSide(const Options& options, const Topics& topics, BrokerLink& broker,
                       std::function<void(int status)> end)
    : options_(options),
      topics_(topics),
      broker_(broker),
      end_(std::move(end)),
      paneld_(options_.socket),
      paneld_backoff_(PANELD_FIRST_MS, PANELD_MOST_MS),
      presses_(options_.long_ms)
{
}

// --- The loop's turn ---

void PaneldSide::tick(int64_t now)
{
    // A send refused in a callback of the broker's closed the connection.
    paneld_check(now);
    if (!options_.remove && !paneld_.open() && paneld_backoff_.due(now)) {
        paneld_try(now);
    }
}

pollfd PaneldSide::look() const
{
    if (paneld_.open()) {
        return {paneld_.fd(), paneld_.poll_events(), 0};
    }
    return {-1, 0, 0};
}

int64_t PaneldSide::wake(int64_t wake) const
{
    if (!options_.remove && !paneld_.open()) {
        wake = std::min(wake, paneld_backoff_.next_at());
    }
    return wake;
}

void PaneldSide::service(const pollfd& look, int64_t now)
{
    if (paneld_.open() && look.fd >= 0 && look.revents != 0) {
        paneld_.service(look.revents,
                        [this](const paneld_protocol::Heard& line) { heard(line); });
    }
    paneld_check(now);
}

// --- From the broker ---

void PaneldSide::text_wanted(int line, std::string text)
{
    wanted_[line] = std::move(text);
    texts_send();
}

void PaneldSide::broker_connected()
{
    discovery_update();
    broker_.publish_held();
    availability_update();
}

void PaneldSide::ha_birth()
{
    discovery_update(true);
}

void PaneldSide::close()
{
    paneld_.close();
}

// --- paneld ---

void PaneldSide::paneld_try(int64_t now)
{
    paneld_client::Attempt attempt = paneld_.connect();
    using paneld_client::Connect;
    switch (attempt.result) {
    case Connect::connected:
        paneld_connected_ = true;
        paneld_waiting_said_ = false;
        paneld_greeted_ = false;
        for (int n = 0; n < 2; ++n) {
            sent_[n].reset();
            in_flight_[n].reset();
        }
        sync_waiting_ = false;
        paneld_.send(options_.events_all ? "events all\n" : "events front\n");
        texts_send();
        return;
    case Connect::busy:
    case Connect::no_daemon:
        if (!paneld_waiting_said_) {
            say(message_escaped(attempt.reason) + ": waiting for paneld");
            paneld_waiting_said_ = true;
        }
        paneld_backoff_.failed(now);
        return;
    default:
        say(message_escaped(attempt.reason));
        end_with(paneld_client::exit_status(attempt.result));
    }
}

// The connection closed by the library (lost, or a send refused): told once.
void PaneldSide::paneld_check(int64_t now)
{
    if (paneld_connected_ && !paneld_.open()) {
        paneld_connected_ = false;
        paneld_lost(now);
    }
}

void PaneldSide::paneld_lost(int64_t now)
{
    paneld_.close();
    if (paneld_greeted_) {
        say(message_escaped(options_.socket) + ": paneld gone: connecting again");
        paneld_backoff_.lost(now);
    } else {
        paneld_backoff_.failed(now);
    }
    paneld_greeted_ = false;
    panel_there_ = false;
    sync_waiting_ = false;
    switches(presses_.lost());
    availability_update();
}

void PaneldSide::heard(const paneld_protocol::Heard& line)
{
    using Kind = paneld_protocol::Heard::Kind;
    int64_t now = monotonic_ms();
    switch (line.kind) {
    case Kind::id:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        panel_there_ = true;
        if (identifier_ != line.number) {
            identifier_ = line.number;
            broker_.publish_retained(topics_.id, std::to_string(line.number));
            discovery_update();
        }
        availability_update();
        texts_send();
        break;
    case Kind::id_none:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        break;
    case Kind::panel_gone:
        paneld_greeted_ = true;
        paneld_refusal_said_ = false;
        paneld_backoff_.succeeded(now);
        panel_there_ = false;
        switches(presses_.lost());
        availability_update();
        break;
    case Kind::panel_back:
        panel_there_ = true;
        availability_update();
        texts_send();
        break;
    case Kind::pressed:
        switches(presses_.pressed(int(line.number), now));
        break;
    case Kind::released:
        switches(presses_.released(now));
        break;
    case Kind::synced:
        sync_waiting_ = false;
        for (int n = 0; n < 2; ++n) {
            if (in_flight_[n]) {
                broker_.publish_retained(topics_.line_state[n], *in_flight_[n]);
                in_flight_[n].reset();
            }
        }
        texts_send();
        break;
    case Kind::error_line:
        say("paneld refused line " + std::to_string(line.number) + ": " +
            message_escaped(line.text));
        break;
    case Kind::refused:
        // Tried again (paneld full is for a while): said once until it takes us.
        if (!paneld_refusal_said_) {
            say("paneld refused the connection: " + message_escaped(line.text) +
                ": trying again");
            paneld_refusal_said_ = true;
        }
        break;
    case Kind::front:   // the bridge never asks whether it is in front
    case Kind::behind:
    case Kind::other:
        break;
    }
}

// The newest text of each line that paneld has not been sent, and a sync after them;
// nothing more until that sync is answered.
void PaneldSide::texts_send()
{
    // While the panel is away paneld would keep every text and draw the one it holds
    // when the panel is back, before the newer ones: they wait here instead.
    if (!paneld_.open() || sync_waiting_ || !panel_there_) {
        return;
    }
    bool any = false;
    for (int n = 0; n < 2; ++n) {
        if (wanted_[n] && wanted_[n] != sent_[n]) {
            if (!paneld_.send(paneld_protocol::text_line(n, *wanted_[n]))) {
                return;  // closed: the loop sees it (paneld_check)
            }
            sent_[n] = wanted_[n];
            in_flight_[n] = wanted_[n];
            any = true;
        }
    }
    if (any) {
        if (!paneld_.sync()) {
            return;
        }
        sync_waiting_ = true;
    }
}

void PaneldSide::availability_update()
{
    bool online = paneld_.open() && panel_there_;
    broker_.publish_retained(topics_.availability, std::string(online ? ONLINE : OFFLINE));
}

void PaneldSide::switches(const std::vector<SwitchOut>& out)
{
    for (const SwitchOut& change : out) {
        switch (change.kind) {
        case SwitchOut::Kind::held:
            broker_.publish_retained(topics_.switch_state[change.sw], std::string(STATE_ON));
            break;
        case SwitchOut::Kind::let_go:
            broker_.publish_retained(topics_.switch_state[change.sw], std::string(STATE_OFF));
            break;
        case SwitchOut::Kind::press:
            broker_.publish_event(topics_.switch_event[change.sw], EVENT_PRESS);
            break;
        case SwitchOut::Kind::long_press:
            broker_.publish_event(topics_.switch_event[change.sw], EVENT_LONG_PRESS);
            break;
        }
    }
}

void PaneldSide::discovery_update(bool again)
{
    if (!options_.discovery) {
        return;
    }
    Device device{options_.id, PANELMQTT_VERSION, PANELMQTT_SUPPORT_URL, identifier_};
    broker_.publish_retained(topics_.discovery, discovery_message(topics_, device), again);
}

void PaneldSide::end_with(int status)
{
    end_(status);
    _exit(status);
}

}  // namespace panelmqtt
