// panelmqtt's side of paneld, on the client library: the connection and its reconnects,
// what paneld says turned into the topics' states and events, and the pacing of texts. A
// text from the broker waits here, the newest for each line, until paneld has drawn the
// one before it (sync), so that a burst draws its last text at once rather than every
// one at the line's pace; while paneld is away the newest waits for it. Host-only.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/protocol.h"
#include "daemon/panelmqtt/bridge.h"
#include "daemon/panelmqtt/broker.h"

namespace panelmqtt {

class PaneldSide {
public:
    // end: the program ends with this status (a failure of paneld's socket).
    PaneldSide(const Options& options, const Topics& topics, BrokerLink& broker,
               std::function<void(int status)> end);

    // Before the poll: the connection's loss seen, a connect when the back-off says so.
    void tick(int64_t now);
    // The connection's look for the poll (fd -1 while there is none).
    pollfd look() const;
    // The earliest of wake and the next connect.
    int64_t wake(int64_t wake) const;
    // After the poll, with the look tick's turn gave.
    void service(const pollfd& look, int64_t now);

    // From the broker: a line's newest text; a new connection, owed every state (the
    // device first, its availability last); Home Assistant's birth message.
    void text_wanted(int line, std::string text);
    void broker_connected();
    void ha_birth();

    void close();

private:
    void paneld_try(int64_t now);
    void paneld_lost(int64_t now);
    void paneld_check(int64_t now);
    void heard(const paneld_protocol::Heard& line);
    void texts_send();
    void availability_update();
    void discovery_update(bool again = false);
    void switches(const std::vector<SwitchOut>& out);
    [[noreturn]] void end_with(int status);

    const Options& options_;
    const Topics& topics_;
    BrokerLink& broker_;
    std::function<void(int status)> end_;
    paneld_client::Connection paneld_;
    paneld_client::Backoff paneld_backoff_;
    bool paneld_waiting_said_ = false;
    bool paneld_connected_ = false;   // connect() succeeded and its loss not handled yet
    bool paneld_greeted_ = false;
    bool paneld_refusal_said_ = false;  // a refusal said, until paneld takes us
    bool panel_there_ = false;
    std::optional<long> identifier_;
    Presses presses_;
    std::optional<std::string> wanted_[2];   // the newest text from the broker
    std::optional<std::string> sent_[2];     // what this paneld connection was sent
    std::optional<std::string> in_flight_[2];  // sent, and its sync not answered yet
    bool sync_waiting_ = false;
};

}  // namespace panelmqtt
