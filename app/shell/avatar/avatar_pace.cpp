/*
 * Limits how often a peer is redrawn, by keeping the time of the last drawing and at most one
 * pending timeout per node id. A change draws at once, arms a timeout for the rest of the
 * interval, or is absorbed by the timeout already armed. The picture follower chains two such
 * paces: the first leads to asking the shared decoder, the second to drawing the kept picture.
 * Pictures decoded later enter at the second through the decoder's signal.
 */
#include "avatar/avatar_pace.h"

#include <glibmm/main.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "avatar/avatar_decoder.h"
#include "runtime/nettime.h"
#include "services/center_notify.h"

namespace {

sigc::connection main_loop_once(uint64_t delay_ms, std::function<void()> work)
{
    // The timeout takes an unsigned interval; without the clamp a larger delay would wrap to a
    // short one.
    const auto ms = static_cast<unsigned>(std::min<uint64_t>(delay_ms, std::numeric_limits<unsigned>::max()));
    return Glib::signal_timeout().connect(
        [work = std::move(work)] {
            work();
            return false;
        },
        ms);
}

} // namespace

AvatarRedrawPace::AvatarRedrawPace(Redraw redraw)
    : AvatarRedrawPace(std::move(redraw), [] { return nettime_mono_ms(); }, main_loop_once)
{
}

AvatarRedrawPace::AvatarRedrawPace(Redraw redraw, Clock clock, Schedule schedule)
    : redraw_(std::move(redraw)), clock_(std::move(clock)), schedule_(std::move(schedule))
{
}

AvatarRedrawPace::~AvatarRedrawPace()
{
    // The pending work captures this, so it must not outlive the object.
    for (auto& [node, peer] : peers_)
        peer.deferred.disconnect();
}

void AvatarRedrawPace::set_clock_for_test(Clock clock, Schedule schedule)
{
    clock_ = std::move(clock);
    schedule_ = std::move(schedule);
}

void AvatarRedrawPace::changed(const ZTRawName& node)
{
    const auto [at, first] = peers_.try_emplace(node);
    Peer& peer = at->second;
    // The drawing to come reads this change too.
    if (peer.deferred.connected())
        return;
    const uint64_t now = clock_();
    // Drawn at 1000 and changed at 1200, a peer waits 1000 + 500 - 1200 = 300 ms. A new entry has
    // drawn_ms 0, so first makes it draw even while the clock is below 500.
    if (first || now - peer.drawn_ms >= avatar_redraw_interval_ms) {
        draw(node);
        return;
    }
    peer.deferred = schedule_(peer.drawn_ms + avatar_redraw_interval_ms - now, [this, node] {
        // Dropped, not disconnected: this is its own run.
        if (const auto found = peers_.find(node); found != peers_.end())
            found->second.deferred = sigc::connection();
        draw(node);
    });
}

void AvatarRedrawPace::forget(const ZTRawName& node)
{
    if (const auto found = peers_.find(node); found != peers_.end()) {
        // Erasing the entry alone would leave the timeout running, as destroying a
        // sigc::connection does not disconnect it.
        found->second.deferred.disconnect();
        peers_.erase(found);
    }
}

void AvatarRedrawPace::draw(const ZTRawName& node)
{
    // Stamped before the callback, so a change announced from inside it is deferred instead of
    // recursing.
    peers_[node].drawn_ms = clock_();
    redraw_(node);
}

// --- One peer's picture ------------------------------------------------------

PacedPeerPicture::PacedPeerPicture(Node node, Announced announced, Draw draw)
    : announces([this](const ZTRawName&) {
          if (announced_)
              announced_();
          ask_now(true);
      }),
      draws([this](const ZTRawName&) { draw_(picture_); }),
      node_(std::move(node)),
      announced_(std::move(announced)),
      draw_(std::move(draw))
{
    // Trackable: the connection goes with this.
    AvatarDecoder::instance().signal_decoded().connect(sigc::mem_fun(*this, &PacedPeerPicture::on_decoded));
}

void PacedPeerPicture::changed()
{
    announces.changed(node_());
}

bool PacedPeerPicture::ask()
{
    if (!known_)
        ask_now(false);
    return known_;
}

void PacedPeerPicture::ask_now(bool draw)
{
    const ZTRawName node = node_();
    const auto session = ZTCenterNotify::instance()->find_session(node.data());
    if (!session)
        return;
    // Not yet: the decoder tells when it has it.
    const AvatarDecoder::Answer answer = AvatarDecoder::instance().picture(node, session->avatar().payload);
    if (!answer.ready)
        return;
    if (draw)
        take(answer.picture);
    else {
        // Set for an empty picture too, so a peer without one is not asked about again by ask().
        known_ = true;
        picture_ = answer.picture;
    }
}

void PacedPeerPicture::take(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    known_ = true;
    picture_ = picture;
    draws.changed(node_());
}

void PacedPeerPicture::on_decoded(const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    // The signal reports every peer's pictures; the node is compared with the one shown at this
    // moment.
    if (node == node_())
        take(picture);
}
