/*
 * Turns the PC's bytes into frames with a small state machine, and holds what the panel has to
 * send in a time-ordered outbox. A finished command goes to the log, and may set a text line or
 * queue an answer. On the way out, the carrier asks for the next send time and then takes one byte
 * at a time; an entry is logged as its first byte leaves. Switching the power off cuts the outbox
 * down to the frame under way, while the parser is reset only when the power returns.
 */
#include "sim/panel/panel_model.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "panel/panel.h"

namespace sim {

namespace {

// Where the frame that begins at `from` ends, as the PC reads the panel's bytes. A frame
// the panel made goes whole. In raw bytes, a lead with the type of an identifier reply
// or a switch event begins a four-byte frame, a lead with another type is dropped
// together with it (two bytes), and any other byte is a frame of its own; the end of
// the bytes cuts the last one short.
std::size_t frame_end(FrameKind kind, const Bytes& bytes, std::size_t from)
{
    std::size_t length = 1;
    if (kind != FrameKind::Raw) {
        length = bytes.size() - from;
    } else if (bytes[from] == PANEL_REPLY_LEAD && from + 1 < bytes.size()) {
        const std::uint8_t type = bytes[from + 1];
        // With 0x53 as the lead, 53 05 00 01 41 splits after four bytes and again after the fifth,
        // and 53 01 00 is cut to three by the min below. A lead in last place has no type to read
        // and counts as one byte.
        length = type == PANEL_REPLY_ID || type == PANEL_REPLY_SWITCH ? 4 : 2;
    }
    return std::min(from + length, bytes.size());
}

}  // namespace

std::string escape_bytes(const std::string& text)
{
    std::string out;
    // Read as unsigned so that a byte from 0x80 up prints as two hex digits, not as a negative
    // int. Backslash and quote are escaped too, which keeps the quoted text unambiguous: a quote
    // becomes \x22.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += char(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string describe(const Frame& frame)
{
    // The fixed indexes below need whole frames. The parser logs a command only once it is
    // complete, and a cut-off identifier reply is queued as Raw, so it never reaches the IdReply
    // case.
    const Bytes& b = frame.bytes;
    char text[64];
    std::string what;
    switch (frame.kind) {
    case FrameKind::Command:
        std::snprintf(text, sizeof text, "command 0x%02X", b[1]);
        what = text;
        break;
    case FrameKind::GetId:
        what = "get identifier";
        break;
    case FrameKind::WriteLine:
        what = "write line " + std::to_string(b[2]) + " \"" +
               escape_bytes(std::string(b.begin() + 4, b.end())) + "\"";
        break;
    case FrameKind::Stray:
        std::snprintf(text, sizeof text, "byte 0x%02X fits no frame", b[0]);
        what = text;
        break;
    case FrameKind::IdReply:
        what = "identifier " + std::to_string(b[2] << 8 | b[3]);
        break;
    case FrameKind::Switch:
        what = "switch state " + std::to_string(b[3]);
        break;
    case FrameKind::Raw:
        what = "bytes";
        for (std::uint8_t byte : b) {
            std::snprintf(text, sizeof text, " %02X", byte);
            what += text;
        }
        break;
    }
    return (frame.direction == Direction::FromPc ? "PC → " : "panel → ") + what;
}

std::vector<std::string> describe(const std::vector<Frame>& frames)
{
    std::vector<std::string> lines;
    for (const Frame& frame : frames) {
        lines.push_back(describe(frame));
    }
    return lines;
}

PanelModel::PanelModel(PanelConfig config) : config_(std::move(config)) {}

void PanelModel::receive(std::uint8_t byte, Nanos at)
{
    // Bytes dropped here leave the parser where it was; set_power() resets it when the power
    // returns.
    if (!powered_) {
        return;
    }
    switch (parse_) {
    case Parse::Lead:
        if (byte != PANEL_COMMAND_LEAD) {
            // The parser stays at Lead, so the very next byte can begin a frame.
            frames_.push_back({at, Direction::FromPc, FrameKind::Stray, {byte}});
            return;
        }
        frame_ = {byte};
        parse_ = Parse::Code;
        return;
    case Parse::Code:
        frame_.push_back(byte);
        if (byte == PANEL_CMD_WRITE_LINE) {
            parse_ = Parse::Line;
        } else if (byte == PANEL_CMD_GET_ID) {
            complete(FrameKind::GetId, at);
            answer_id_request(at);
        } else {
            complete(FrameKind::Command, at);
        }
        return;
    case Parse::Line:
        frame_.push_back(byte);
        parse_ = Parse::Length;
        return;
    case Parse::Length:
        frame_.push_back(byte);
        // A length of 0 leaves the switch with nothing to wait for, so the check below completes
        // the frame at once with an empty text. The Text state is therefore entered only with a
        // count above 0, and its decrement cannot wrap.
        text_left_ = byte;
        parse_ = Parse::Text;
        break;
    case Parse::Text:
        frame_.push_back(byte);
        --text_left_;
        break;
    }
    if (text_left_ == 0) {
        std::uint8_t number = frame_[2];
        if (number < 2) {
            lines_[number].assign(frame_.begin() + 4, frame_.end());
        }
        complete(FrameKind::WriteLine, at);
    }
}

void PanelModel::complete(FrameKind kind, Nanos at)
{
    frames_.push_back({at, Direction::FromPc, kind, frame_});
    frame_.clear();
    parse_ = Parse::Lead;
}

void PanelModel::answer_id_request(Nanos at)
{
    // High byte first: identifier 42 goes out as 53 01 00 2A.
    Bytes reply = {PANEL_REPLY_LEAD, PANEL_REPLY_ID, std::uint8_t(config_.id >> 8),
                   std::uint8_t(config_.id)};
    Nanos when = at + config_.reply_delay;
    switch (config_.answer) {
    case IdAnswer::Identifier:
        queue(FrameKind::IdReply, reply, when, true);
        break;
    case IdAnswer::WrongKind:
        queue(FrameKind::Raw, config_.wrong_reply, when, true);
        break;
    case IdAnswer::Silent:
        break;
    case IdAnswer::CutOff:
        // Clamped so that the reply can only shrink: 2 leaves 53 01, 4 or more the whole reply,
        // and 0 or less nothing, which then acts like Silent.
        reply.resize(std::size_t(std::clamp(config_.cut_after, 0, 4)));
        if (!reply.empty()) {
            queue(FrameKind::Raw, reply, when, true);
        }
        break;
    }
}

void PanelModel::send_switch(std::uint8_t state, Nanos at, std::uint8_t data)
{
    queue(FrameKind::Switch, {PANEL_REPLY_LEAD, PANEL_REPLY_SWITCH, data, state}, at);
}

void PanelModel::send_raw(Bytes bytes, Nanos at)
{
    queue(FrameKind::Raw, std::move(bytes), at);
}

std::uint8_t PanelModel::switch_state() const
{
    // The protocol has no state for both at once; Sw0 is reported then.
    if (pressed_[0]) {
        return SWITCH_SW0;
    }
    return pressed_[1] ? SWITCH_SW1 : SWITCH_NONE;
}

void PanelModel::set_switch(int which, bool pressed, Nanos at)
{
    pressed_[which & 1] = pressed;
    // Sent even if the combined state is unchanged: pressing the second switch while the first is
    // held reports SWITCH_SW0 again.
    send_switch(switch_state(), at);
}

void PanelModel::release_switches(Nanos at)
{
    if (pressed_[0] || pressed_[1]) {
        pressed_[0] = pressed_[1] = false;
        send_switch(SWITCH_NONE, at);
    }
}

void PanelModel::set_power(bool on)
{
    // Switching on a panel that is already on must not blank its lines or lose a half-received
    // frame.
    if (on == powered_) {
        return;
    }
    powered_ = on;
    if (!on) {
        // The frame on its way goes whole; nothing after it.
        if (in_frame()) {
            // Cut at the current frame's end, so take_byte() removes the entry after that byte.
            // Raw bytes stopped between two frames count as not in a frame and are dropped whole
            // below.
            outbox_.front().bytes.resize(outbox_.front().frame_end);
            outbox_.erase(outbox_.begin() + 1, outbox_.end());
        } else {
            outbox_.clear();
        }
        return;
    }
    lines_[0].clear();
    lines_[1].clear();
    parse_ = Parse::Lead;
    frame_.clear();
    text_left_ = 0;
}

bool PanelModel::answering() const
{
    return std::any_of(outbox_.begin(), outbox_.end(), [](const Outgoing& o) { return o.answer; });
}

void PanelModel::queue(FrameKind kind, Bytes bytes, Nanos at, bool answer)
{
    // take_byte() reads a byte from the front entry without checking its size, so an empty entry
    // must never get in.
    if (bytes.empty() || !powered_) {
        return;
    }
    // Kept in time order; a frame already on its way is never split.
    auto place = std::find_if(outbox_.begin(), outbox_.end(),
                              [&](const Outgoing& o) { return o.at > at && o.sent == 0; });
    // Only a strictly later entry is passed over, so entries for the same time go out in the order
    // they were queued. An entry already begun keeps its place at the front even if the new one is
    // due earlier.
    outbox_.insert(place, Outgoing{at, kind, std::move(bytes), 0, 0, answer});
}

std::optional<std::uint8_t> PanelModel::take_byte(Nanos now)
{
    if (outbox_.empty() || outbox_.front().at > now) {
        return std::nullopt;
    }
    Outgoing& front = outbox_.front();
    if (front.sent == 0) {
        frames_.push_back({now, Direction::FromPanel, front.kind, front.bytes});
    }
    // Both are 0 at the start of an entry, and they meet again at each frame boundary within raw
    // bytes. The end must be found before sent moves on, as the search starts at the frame's first
    // byte.
    if (front.sent == front.frame_end) {
        front.frame_end = frame_end(front.kind, front.bytes, front.sent);
    }
    // Copied out first, because pop_front() destroys the entry that front refers to.
    std::uint8_t byte = front.bytes[front.sent++];
    if (front.sent == front.bytes.size()) {
        outbox_.pop_front();
    }
    return byte;
}

std::optional<Nanos> PanelModel::next_send_time() const
{
    if (outbox_.empty()) {
        return std::nullopt;
    }
    // This stays the entry's original time while its later bytes wait, so it can lie in the past;
    // the carrier takes the later of it and its own time.
    return outbox_.front().at;
}

const Frame& PanelModel::frame(std::size_t number) const
{
    // Checked first because the unsigned subtraction below would wrap. With 10 frames discarded,
    // number 12 is frames_[2]; a number not reached yet makes at() throw.
    if (number < discarded_) {
        throw std::out_of_range("frame " + std::to_string(number) + " is no longer kept");
    }
    return frames_.at(number - discarded_);
}

void PanelModel::discard_frames()
{
    discarded_ += frames_.size();
    frames_.clear();
}

std::vector<Frame> PanelModel::frames_from_pc() const
{
    std::vector<Frame> out;
    std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(out),
                 [](const Frame& f) { return f.direction == Direction::FromPc; });
    return out;
}

}  // namespace sim
