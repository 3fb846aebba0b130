#include "daemon/paneld/link.h"

#include <algorithm>

namespace paneld {

namespace {

// The port's queue of queued bytes leaves the line in this many milliseconds, rounded up,
// and one more.
int64_t line_time_ms(int queued)
{
    return (int64_t(queued) * BYTE_MICROS + 999) / 1000 + 1;
}

}  // namespace

Link::Frame Link::frame_line(int line, const std::string& text, uint64_t changes)
{
    Frame frame;
    frame.kind = FrameKind::line;
    frame.line = line;
    frame.text = text;
    frame.changes = changes;
    frame.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_WRITE_LINE, uint8_t(line), uint8_t(text.size())};
    frame.bytes.insert(frame.bytes.end(), text.begin(), text.end());
    return frame;
}

Link::Frame Link::frame_request(Purpose purpose)
{
    Frame frame;
    frame.kind = FrameKind::request;
    frame.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_GET_ID};
    frame.purpose = purpose;
    return frame;
}

void Link::opened()
{
    open_ = true;
    reply_got_ = 0;  // what came before is no answer to anything of ours
    readying_begin();
}

void Link::closed()
{
    open_ = false;
    frame_.reset();
    control_.clear();
    queued_.clear();
    awaiting_ = false;
    reply_got_ = 0;
    hold_until_ = 0;
    next_check_ = 0;
    state_ = PanelState::absent;
}

void Link::ending()
{
    ending_ = true;
    // The port's time to take the rest of the frame counts from now, however long it has
    // taken nothing before.
    frame_progress_at_ = clock_.now_ms();
}

void Link::readying_begin()
{
    state_ = PanelState::readying;
    next_check_ = 0;
    queued_.clear();  // both lines are drawn as they stand once it answers
    shown_ = {std::nullopt, std::nullopt};
    held_.clear();
    Frame lead;
    lead.kind = FrameKind::ready_lead;
    lead.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_28};
    control_.push_back(lead);
}

void Link::ask_id()
{
    if (!(awaiting_ && awaiting_purpose_ == Purpose::asked)) {
        control_.push_back(frame_request(Purpose::asked));
    }
}

void Link::answer(uint16_t id)
{
    awaiting_ = false;
    Purpose purpose = awaiting_purpose_;
    if (state_ == PanelState::silent) {
        // The panel speaks again (its power back): readied as at the start.
        readying_begin();
        return;
    }
    next_check_ = next_check_from(clock_.now_ms());
    id_ = id;
    id_known_ = true;
    if (purpose != Purpose::ready) {
        reports_.answered(id_);
        return;
    }
    state_ = PanelState::present;
    reports_.back(id_);
    reports_.answered(id_);
    // What the switches did while it was readied, told now that it is back.
    std::vector<uint8_t> held = std::move(held_);
    held_.clear();
    for (uint8_t state : held) {
        if (state_ != PanelState::present) {
            break;
        }
        switches_ = state;
        reports_.switched(state);
    }
}

void Link::unanswered()
{
    awaiting_ = false;
    next_check_ = next_check_from(clock_.now_ms());
    if (state_ != PanelState::silent) {
        state_ = PanelState::silent;
        shown_ = {std::nullopt, std::nullopt};
        queued_.clear();
        held_.clear();  // the panel never came back: no press of it is told
        reports_.gone();
    }
    reports_.no_answer();
}

void Link::received(const uint8_t* bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size && open_; ++i) {
        byte_received(bytes[i]);
    }
}

void Link::byte_received(uint8_t byte)
{
    int64_t now = clock_.now_ms();
    if (awaiting_) {
        // Waited for as the programs wait for a byte: a panel that is sending is there,
        // and its answer comes after what it sends (a stream of switch frames).
        answer_deadline_ = std::max(answer_deadline_, now + ANSWER_LIMIT_MS);
    }
    if (reply_got_ > 0 && now - reply_begun_at_ > ANSWER_LIMIT_MS) {
        reply_got_ = 0;  // a frame cut short: what came of it is dropped
    }
    if (reply_got_ == 0) {
        if (byte != PANEL_REPLY_LEAD) {
            return;
        }
        reply_begun_at_ = now;
        // Begun before the request could have reached the panel: no answer to it.
        reply_answers_ = awaiting_ && now >= request_left_at_;
    }
    reply_[reply_got_++] = byte;
    // A reply is four bytes whatever its type: its data bytes are never taken for the
    // start of another frame.
    uint8_t type = reply_[1];
    bool known = type == PANEL_REPLY_ID || type == PANEL_REPLY_SWITCH;
    bool answers = reply_answers_ && awaiting_;
    if (reply_got_ == 2 && !known && answers) {
        // An answer of another kind: the panel speaks, with no identifier.
        answer(PANEL_NO_ID);
    }
    if (reply_got_ < reply_.size()) {
        return;
    }
    reply_got_ = 0;
    if (type == PANEL_REPLY_ID) {
        if (answers) {
            answer(uint16_t(reply_[2] << 8 | reply_[3]));
        }
        return;
    }
    if (type != PANEL_REPLY_SWITCH) {
        return;
    }
    if (answers && awaiting_purpose_ == Purpose::ready) {
        // The readying's answer is whatever comes first after it, as the programs read
        // it: a switch frame in its place is no identifier.
        answer(PANEL_NO_ID);
        return;
    }
    switch_frame(reply_[3]);
}

void Link::switch_frame(uint8_t state)
{
    if (state != SWITCH_SW0 && state != SWITCH_SW1 && state != SWITCH_NONE) {
        return;
    }
    switch (state_) {
    case PanelState::present:
        switches_ = state;
        reports_.switched(state);
        break;
    case PanelState::silent:
        // It speaks again: readied, its press told once it is back. The check that it
        // missed is answered no more.
        awaiting_ = false;
        readying_begin();
        held_.push_back(state);
        break;
    case PanelState::readying:
        // No answer: the readying's answer is still to come.
        if (held_.size() < HELD_MAX) {
            held_.push_back(state);
        }
        break;
    case PanelState::absent:
        break;
    }
}

// True when no frame is on its way and the port's queue is empty; else the writer looks
// again once the queue should have left.
bool Link::line_free()
{
    if (frame_ || !open_) {
        return false;
    }
    int queued = port_.held();
    if (queued > 0) {
        hold_until_ = clock_.now_ms() + line_time_ms(queued);
        return false;
    }
    return true;
}

void Link::frame_begin(Frame frame)
{
    frame_ = std::move(frame);
    frame_sent_ = 0;
    frame_progress_at_ = clock_.now_ms();
}

void Link::frame_done()
{
    Frame frame = std::move(*frame_);
    frame_.reset();
    int64_t now = clock_.now_ms();
    int queued = port_.held();
    switch (frame.kind) {
    case FrameKind::plain:
        break;
    case FrameKind::ready_lead: {
        // The pause counts from when the command has left the line.
        hold_until_ = now + line_time_ms(queued) + READY_PAUSE_MS;
        Frame ready;
        ready.bytes = {PANEL_COMMAND_LEAD, PANEL_CMD_0D};
        control_.push_front(ready);
        control_.insert(control_.begin() + 1, frame_request(Purpose::ready));
        break;
    }
    case FrameKind::request:
        // A reply the panel had begun before it took the request goes on, and is no
        // answer to it (its lead came with nothing awaited): the answer comes after it.
        awaiting_ = true;
        awaiting_purpose_ = frame.purpose;
        answer_deadline_ = now + line_time_ms(queued) + ANSWER_LIMIT_MS;
        request_left_at_ = now + int64_t(queued) * BYTE_MICROS / 1000;
        break;
    case FrameKind::line:
        drawn_[std::size_t(frame.line)] = true;
        shown_[std::size_t(frame.line)] = frame.text;
        reflects_[std::size_t(frame.line)] =
            std::max(reflects_[std::size_t(frame.line)], frame.changes);
        break;
    }
}

void Link::syncs_answer()
{
    // Called with the line free: a line that shows what is wanted shows every change so
    // far.
    if (state_ != PanelState::present) {
        return;
    }
    for (std::size_t line = 0; line < 2; ++line) {
        bool waiting = std::any_of(queued_.begin(), queued_.end(), [line](const Frame& frame) {
            return std::size_t(frame.line) == line;
        });
        if (line_clean(line) && !waiting) {
            reflects_[line] = changes_;
        }
    }
    reports_.shows(std::min(reflects_[0], reflects_[1]));
}

void Link::pump()
{
    while (open_) {
        if (frame_) {
            const auto& bytes = frame_->bytes;
            long taken = port_.take(bytes.data() + frame_sent_, bytes.size() - frame_sent_);
            if (taken > 0) {
                frame_sent_ += std::size_t(taken);
                frame_progress_at_ = clock_.now_ms();
                if (frame_sent_ == bytes.size()) {
                    frame_done();
                }
                continue;
            }
            if (taken < 0) {
                reports_.port_failed(int(-taken));
            }
            return;  // the port's readiness brings the rest
        }
        if (ending_ || clock_.now_ms() < hold_until_ || !line_free()) {
            return;
        }
        syncs_answer();
        if (awaiting_) {
            return;
        }
        if (!control_.empty()) {
            Frame next = std::move(control_.front());
            control_.pop_front();
            frame_begin(std::move(next));
            continue;
        }
        if (state_ == PanelState::present && !queued_.empty()) {
            Frame next = std::move(queued_.front());
            queued_.pop_front();
            frame_begin(std::move(next));
            continue;
        }
        if (state_ == PanelState::present && drawn_by_someone_) {
            bool begun = false;
            for (int line = 0; line < 2 && !begun; ++line) {
                if (line_clean(std::size_t(line))) {
                    continue;
                }
                frame_begin(frame_line(line, wanted_[std::size_t(line)], changes_));
                begun = true;
            }
            if (begun) {
                continue;
            }
        }
        if (next_check_ != 0 && clock_.now_ms() >= next_check_ &&
            (state_ == PanelState::present || state_ == PanelState::silent)) {
            next_check_ = 0;
            control_.push_back(frame_request(Purpose::check));
            continue;
        }
        return;
    }
}

void Link::tick()
{
    int64_t now = clock_.now_ms();
    if (ending_ && frame_ && now - frame_progress_at_ > STALL_LIMIT_MS) {
        // The port takes nothing: what it holds is dropped as it is given back.
        frame_.reset();
    }
    if (open_ && awaiting_ && now >= answer_deadline_) {
        unanswered();
    }
    if (reply_got_ > 0 && now - reply_begun_at_ > ANSWER_LIMIT_MS) {
        reply_got_ = 0;
    }
}

int64_t Link::next_wake()
{
    int64_t wake = -1;
    auto sooner = [&wake](int64_t at) {
        if (at > 0 && (wake < 0 || at < wake)) {
            wake = at;
        }
    };
    if (!open_) {
        return wake;
    }
    // Only what the writer can act on once it is due: a frame on its way waits for the
    // port alone.
    if (!frame_ && hold_until_ > clock_.now_ms()) {
        sooner(hold_until_);
    } else if (!frame_ && next_check_ != 0 && !awaiting_) {
        sooner(next_check_);
    }
    if (awaiting_) {
        sooner(answer_deadline_);
    }
    if (reply_got_ > 0) {
        sooner(reply_begun_at_ + ANSWER_LIMIT_MS + 1);
    }
    if (ending_ && frame_) {
        sooner(frame_progress_at_ + STALL_LIMIT_MS);
    }
    return wake;
}

void Link::front(const std::array<std::string, 2>& lines, bool another_front)
{
    drawn_by_someone_ = true;
    if (another_front) {
        // Another client in front: its lines as they stand, not the last one's queue.
        queued_.clear();
    }
    for (std::size_t line = 0; line < 2; ++line) {
        if (wanted_[line] != lines[line]) {
            wanted_[line] = lines[line];
            ++changes_;
        }
    }
}

void Link::queue_text(int line, const std::string& text)
{
    queued_.push_back(frame_line(line, text, changes_));
}

}  // namespace paneld
