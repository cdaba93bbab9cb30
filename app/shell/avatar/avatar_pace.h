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
// A window that shows one peer's picture follows it with a PacedPeerPicture
// (below), which keeps the decoder's pictures of the peer and paces their
// drawing as well.
//
// Thread: the GUI thread; deferred drawings run from the main loop.
#pragma once

#include <gdkmm/pixbuf.h>
#include <sigc++/connection.h>
#include <sigc++/trackable.h>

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

// How a window that shows one peer's picture (the video window's avatar,
// the information window's picture) follows it, paced as the main window's
// tiles are:
// - changed(): the peer announced a change. Through `announces`, at once or
//   once its interval has passed, the window's own drawing of the announce
//   runs (its names) and the shared avatar decoder is asked for the peer's
//   picture as it is then.
// - Every picture of the peer that the decoder finishes (signal_decoded), or
//   answers at once, is kept and drawn through `draws`, at once or once its
//   interval has passed, with the picture kept last: a decoded picture is
//   drawn as it came, and the decoder is not asked again for it.
// - picture(): the picture kept, which the window draws again at a resize or
//   a theme switch. ask() asks the decoder only while no picture is kept.
// So a peer that changes its picture all the time has the decoder asked at
// most once an interval by the window, and the window draws its picture at
// most once an interval, the last one always.
class PacedPeerPicture : public sigc::trackable {
public:
    // The peer the window shows now (an id no peer has: none).
    using Node = std::function<ZTRawName()>;
    // The window's drawing of an announce besides the picture; may be empty.
    using Announced = std::function<void()>;
    // Draws the peer's picture as the decoder gave it: empty when the peer
    // has none or the decoder refused it (the window draws the initials).
    using Draw = std::function<void(const Glib::RefPtr<Gdk::Pixbuf>& picture)>;

    PacedPeerPicture(Node node, Announced announced, Draw draw);
    PacedPeerPicture(const PacedPeerPicture&) = delete;
    PacedPeerPicture& operator=(const PacedPeerPicture&) = delete;

    // The peer announced a change.
    void changed();
    // While no picture is kept, asks the decoder for the peer's picture as
    // it is now and keeps it when the decoder has it, without drawing it.
    // Whether a picture is kept.
    bool ask();
    bool known() const { return known_; }
    // The picture kept (see Draw).
    const Glib::RefPtr<Gdk::Pixbuf>& picture() const { return picture_; }

    // Their clocks are set by tests.
    AvatarRedrawPace announces;
    AvatarRedrawPace draws;

private:
    // Asks the decoder for the peer's bytes as they are now; a picture it
    // has is taken.
    void ask_now(bool draw);
    void take(const Glib::RefPtr<Gdk::Pixbuf>& picture);
    void on_decoded(const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>& picture);

    Node node_;
    Announced announced_;
    Draw draw_;
    bool known_ = false;
    Glib::RefPtr<Gdk::Pixbuf> picture_;
};
