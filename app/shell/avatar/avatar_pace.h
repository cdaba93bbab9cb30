// How often a window draws a peer again for the changes it announces. A
// peer may announce a new name or picture as often as it likes, and every
// drawing asks the avatar decoder for the picture (avatar_decoder.h) and
// lays out the name: a window that followed each announce could be kept
// busy by one peer. Through an
// AvatarRedrawPace a window draws a peer's change at once when it last drew
// that peer avatar_redraw_interval_ms ago or more; a change that comes
// sooner is drawn when the interval has passed, together with every change
// after it. So a peer is drawn at most once an interval, and what it
// announced last is always drawn.
//
// The drawing reads the peer's record as it is then: the pace carries no
// values, only when to draw.
//
// Thread: the GUI thread; deferred drawings run from the main loop.
#pragma once

#include <sigc++/connection.h>

#include <cstdint>
#include <functional>
#include <map>

#include "services/media_records.h"

// The least time between two drawings of one peer.
inline constexpr uint64_t avatar_redraw_interval_ms = 500;

class AvatarRedrawPace {
public:
    // Draws the peer of that node id again.
    using Redraw = std::function<void(const ZTRawName& node)>;
    // Monotonic milliseconds.
    using Clock = std::function<uint64_t()>;
    // Runs work once, delay_ms from now, from the main loop; disconnecting
    // the connection cancels it.
    using Schedule = std::function<sigc::connection(uint64_t delay_ms, std::function<void()> work)>;

    // On the monotonic clock and the default main loop.
    explicit AvatarRedrawPace(Redraw redraw);
    AvatarRedrawPace(Redraw redraw, Clock clock, Schedule schedule);
    // Cancels the drawings not made yet.
    ~AvatarRedrawPace();
    AvatarRedrawPace(const AvatarRedrawPace&) = delete;
    AvatarRedrawPace& operator=(const AvatarRedrawPace&) = delete;

    // The peer of node announced a change: drawn now, or once its interval
    // has passed.
    void changed(const ZTRawName& node);
    // The peer of node is gone: a drawing still to come is dropped, and its
    // next change is drawn at once.
    void forget(const ZTRawName& node);

    // Tests: another clock and schedule, before the first change.
    void set_clock_for_test(Clock clock, Schedule schedule);

private:
    struct Peer {
        uint64_t drawn_ms = 0;      // when it was last drawn
        sigc::connection deferred;  // the drawing to come, while there is one
    };

    void draw(const ZTRawName& node);

    Redraw redraw_;
    Clock clock_;
    Schedule schedule_;
    std::map<ZTRawName, Peer> peers_;
};
