// When a window draws a peer again for what it announced, on a clock of the
// test's own (pace_clock.h): each case is a script of changes and clock
// moves, and the drawings it must give, with their times.
#include <gtest/gtest.h>

#include <gdkmm/pixbuf.h>
#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>

#include <string>
#include <utility>
#include <vector>

#include "avatar/avatar_decoder.h"
#include "avatar/avatar_pace.h"
#include "pace_clock.h"

namespace {

using pace_test::PaceClock;

ZTRawName node(uint8_t fill)
{
    ZTRawName id;
    id.fill(fill);
    return id;
}

class Pace : public ::testing::Test {
protected:
    void SetUp() override { clock.attach(pace); }

    // The drawings so far: the node's fill byte and the clock, relative to
    // the start.
    std::vector<std::pair<int, uint64_t>> drawn;
    PaceClock clock;
    const uint64_t start = clock.now;
    AvatarRedrawPace pace{[this](const ZTRawName& id) { drawn.emplace_back(id[0], clock.now - start); }};
};

TEST_F(Pace, AFloodWithinOneIntervalIsDrawnTwiceTheLastChangeIncluded)
{
    // 300 changes, one every millisecond: the first at once, then one
    // drawing per interval, the last after the flood ended.
    for (int i = 0; i < 300; ++i) {
        pace.changed(node(1));
        clock.advance(1);
    }
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{{1, 0}}));
    EXPECT_EQ(clock.waiting(), 1u);
    clock.advance(avatar_redraw_interval_ms);
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{{1, 0}, {1, 500}}));
    EXPECT_EQ(clock.waiting(), 0u);

    // 5000 changes over 2.5 s: 6 drawings, every 500 ms, not one per change.
    drawn.clear();
    clock.advance(1000);
    for (int i = 0; i < 5000; ++i) {
        pace.changed(node(1));
        clock.advance(i % 2);
    }
    clock.advance(avatar_redraw_interval_ms);
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{
                         {1, 1800}, {1, 2300}, {1, 2800}, {1, 3300}, {1, 3800}, {1, 4300}}));
}

TEST_F(Pace, ChangesApartAreDrawnAtOnceAndPeersArePacedApart)
{
    struct Step {
        uint64_t at;  // ms from the start
        uint8_t peer; // 0: no change, the clock only
    };
    const Step steps[] = {
        {0, 1},    // first of peer 1: at once
        {100, 2},  // first of peer 2: at once, whatever peer 1 did
        {200, 1},  // peer 1 within its interval: at 500
        {499, 0},  //
        {500, 0},  // the deferred drawing of peer 1
        {600, 2},  // peer 2, its interval passed: at once
        {1000, 1}, // peer 1, 500 after its last drawing: at once
        {1001, 1}, // and again: at 1500
        {1600, 0},
    };
    for (const Step& s : steps) {
        clock.advance(start + s.at - clock.now);
        if (s.peer)
            pace.changed(node(s.peer));
    }
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{
                         {1, 0}, {2, 100}, {1, 500}, {2, 600}, {1, 1000}, {1, 1500}}));
}

TEST_F(Pace, AGonePeersDeferredDrawingIsDroppedAndItsNextChangeDrawnAtOnce)
{
    pace.changed(node(1));
    pace.changed(node(1));
    ASSERT_EQ(clock.waiting(), 1u);
    pace.forget(node(1));
    EXPECT_EQ(clock.waiting(), 0u);
    clock.advance(10);
    pace.changed(node(1));
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{{1, 0}, {1, 10}}));
    pace.forget(node(9)); // never seen: nothing

    // A pace that goes leaves nothing to run.
    pace.changed(node(1));
    {
        AvatarRedrawPace other([this](const ZTRawName& id) { drawn.emplace_back(id[0] + 100, 0); });
        clock.attach(other);
        other.changed(node(2));
        other.changed(node(2));
        EXPECT_EQ(clock.waiting(), 2u);
    }
    EXPECT_EQ(clock.waiting(), 1u);
    clock.advance(avatar_redraw_interval_ms);
    EXPECT_EQ(drawn, (std::vector<std::pair<int, uint64_t>>{{1, 0}, {1, 10}, {102, 0}, {1, 510}}));
}


// A window showing one peer: 300 pictures of its peer finished by the
// decoder, one every millisecond, among pictures of another peer. The
// first is drawn at once, the last once the interval has passed, none in
// between, and each as it was handed over; the other peer's are not drawn.
TEST(PeerPicture, DecodedPicturesAreDrawnAtMostOnceAnIntervalTheLastIncluded)
{
    // The C++ wrappers of GLib and GDK objects; no display is needed.
    Glib::init();
    Gdk::wrap_init();
    PaceClock clock;
    const uint64_t start = clock.now;
    std::vector<std::pair<Glib::RefPtr<Gdk::Pixbuf>, uint64_t>> drawn;
    PacedPeerPicture peer([] { return node(1); }, {}, [&](const Glib::RefPtr<Gdk::Pixbuf>& picture) {
        drawn.emplace_back(picture, clock.now - start);
    });
    clock.attach(peer.announces);
    clock.attach(peer.draws);
    EXPECT_FALSE(peer.known());

    std::vector<Glib::RefPtr<Gdk::Pixbuf>> pictures;
    for (int i = 0; i < 300; ++i) {
        pictures.push_back(Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 4, 4));
        AvatarDecoder::instance().signal_decoded().emit(node(1), pictures.back());
        AvatarDecoder::instance().signal_decoded().emit(node(2), Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 4, 4));
        clock.advance(1);
    }
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0].first, pictures.front());
    EXPECT_EQ(drawn[0].second, 0u);
    clock.advance(avatar_redraw_interval_ms);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1].first, pictures.back());
    EXPECT_EQ(drawn[1].second, avatar_redraw_interval_ms);
    EXPECT_EQ(clock.waiting(), 0u);
    // Kept for the window's own drawing, without asking the decoder.
    EXPECT_TRUE(peer.known());
    EXPECT_TRUE(peer.ask());
    EXPECT_EQ(peer.picture(), pictures.back());

    // A refused picture is kept and drawn too (the window draws initials).
    clock.advance(avatar_redraw_interval_ms);
    AvatarDecoder::instance().signal_decoded().emit(node(1), {});
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_FALSE(drawn[2].first);
    EXPECT_FALSE(peer.picture());
}

} // namespace
