// What a flow receiver gave up of its own accord. A receiver whose slot
// budget shrinks below the messages it has in progress (it fell behind the
// stream it is given) gives every one of them up and sends a loss signal,
// whether or not the rest of their datagrams is still on its way: they then
// arrive behind its base and are ignored. So a frame that lost nothing on
// the path may rightly go undelivered, but only if it was still open when
// such a signal went out.
//
// Fed after every run of datagrams the receiver took, with its counters and
// the newest message number that had reached it by then. A message counts as
// given up for falling behind when it was newer than everything the receiver
// had settled before a run that sent a loss signal, and not newer than what
// had reached it by the end of that run. (The loss signal a very large gap
// makes opens such a window too: that only widens what is excused.)
//
// Which message carried which frame is read off the path too (carriers): a
// sender that resent as much as it sent in a while drops the messages still
// waiting in its queue unsent, and those take no message number, so the
// n-th frame given to the sender is not always the n-th message.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/channel_flow.h"
#include "net/segment.h"

namespace flowaccount {

class behind {
public:
    void after_run(const netstream_flow_stats& s, uint16_t newest)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (s.loss_signals_sent > signals_)
            windows_.emplace_back(settled_, newest);
        signals_ = s.loss_signals_sent;
        settled_ = s.messages_delivered + s.messages_given_up;
    }

    bool gave_up(uint16_t message) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const auto& [settled, newest] : windows_)
            if (message > settled && message <= newest)
                return true;
        return false;
    }

    size_t signals() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return windows_.size();
    }

private:
    mutable std::mutex lock_;
    uint64_t signals_ = 0;
    uint64_t settled_ = 0;
    std::vector<std::pair<uint64_t, uint16_t>> windows_; // settled before the run, newest after it
};

// The message that carried each frame, known by the first bytes of its
// fragment 0 (the frames' bytes differ from their first bytes on).
class carriers {
public:
    // A first-hand data fragment handed to the path (not a resend).
    void sent(const netstream_flow_fields& f, const uint8_t* payload, size_t length)
    {
        if (f.index == 0)
            first_[key(payload, length)] = f.message;
    }

    // The message that carried the frame; 0 when none did (dropped unsent).
    uint16_t message_of(const std::vector<uint8_t>& frame) const
    {
        const auto found = first_.find(key(frame.data(), frame.size()));
        return found == first_.end() ? 0 : found->second;
    }

private:
    static std::string key(const uint8_t* bytes, size_t length)
    {
        return std::string(reinterpret_cast<const char*>(bytes), std::min<size_t>(length, 16));
    }

    std::map<std::string, uint16_t> first_;
};

} // namespace flowaccount
