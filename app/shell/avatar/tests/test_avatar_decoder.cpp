// The decoder of peers' pictures, with a decoding of the test's own that
// waits at a gate the test opens: while the worker is held, peers send
// picture after picture, and what waits, what runs and where is read from
// the structure, never from the clock. The pictures are small solid PNGs
// encoded by gdk-pixbuf, decoded for real once let through.
#include <gtest/gtest.h>

#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <glibmm/main.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "avatar/avatar.h"
#include "avatar/avatar_decoder.h"
#include "avatar/tests/solid_picture.h"

namespace decoder_test {
namespace {

using bytes = std::vector<uint8_t>;

using avatar_test::solid_png;

uint32_t colour_of(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    const guint8* p = picture->get_pixels();
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

ZTRawName node(uint8_t fill)
{
    ZTRawName id;
    id.fill(fill);
    return id;
}

// Change `change` of peer `peer`: a colour of its own.
uint32_t colour(int peer, int change)
{
    return uint32_t(peer + 1) << 16 | uint32_t(change + 1);
}

// The test's decoding: counts where and how many at once, and waits at the
// gate until the test lets it through.
class Gate {
public:
    AvatarDecoder::Decode decode()
    {
        return [this](const bytes& data) {
            {
                std::unique_lock lock(mutex_);
                ++started_;
                if (std::this_thread::get_id() == gui_)
                    ++on_gui_;
                max_running_ = std::max(max_running_, ++running_);
                arrived_.notify_all();
                const int index = started_;
                opened_.wait(lock, [this, index] { return index <= allowed_; });
            }
            auto picture = decode_avatar_picture(data.data(), data.size());
            std::lock_guard lock(mutex_);
            --running_;
            return picture;
        };
    }
    // Lets the first `count` decodings through.
    void allow(int count)
    {
        std::lock_guard lock(mutex_);
        allowed_ = count;
        opened_.notify_all();
    }
    void open() { allow(std::numeric_limits<int>::max()); }
    // Waits until `count` decodings started; false after the deadline for a hang.
    bool started(int count)
    {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= count; });
    }
    int count() { std::lock_guard lock(mutex_); return started_; }
    int on_gui() { std::lock_guard lock(mutex_); return on_gui_; }
    int max_running() { std::lock_guard lock(mutex_); return max_running_; }

private:
    const std::thread::id gui_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable opened_;
    std::condition_variable arrived_;
    int allowed_ = 0;
    int started_ = 0;
    int on_gui_ = 0;
    int running_ = 0;
    int max_running_ = 0;
};

// Runs the default main context until done; false after the deadline for a hang.
bool turn_until(const std::function<bool()>& done)
{
    const auto context = Glib::MainContext::get_default();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        context->iteration(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Decoder : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Glib::init();
        Gdk::wrap_init();
    }
};

// Peers send 30 pictures each while the worker is held on the first: one
// decoding runs, each peer has one picture waiting, its newest, and once
// the worker goes on each peer's newest picture is what it answers and
// tells, after at most two decodings a peer. The first picture, older than
// its peer's newest by the time it is done, is not told.
TEST_F(Decoder, ManyPeersFloodingWaitOnePictureEachAndTheNewestIsDecodedOffTheGuiThread)
{
    constexpr int changes = 30;
    for (const int peers : {1, 6, 20}) {
        SCOPED_TRACE(peers);
        std::vector<std::vector<bytes>> pictures(peers);
        for (int p = 0; p < peers; ++p)
            for (int c = 0; c < changes; ++c)
                pictures[p].push_back(solid_png(8, colour(p, c)));
        Gate gate;
        AvatarDecoder decoder(gate.decode());
        std::vector<std::pair<ZTRawName, uint32_t>> told;
        decoder.signal_decoded().connect([&](const ZTRawName& id, const Glib::RefPtr<Gdk::Pixbuf>& picture) {
            told.emplace_back(id, picture ? colour_of(picture) : 0);
        });

        for (int c = 0; c < changes; ++c) {
            for (int p = 0; p < peers; ++p)
                EXPECT_FALSE(decoder.picture(node(uint8_t(p)), pictures[p][c]).ready);
            if (c == 0)
                ASSERT_TRUE(gate.started(1)) << "the first picture never reached the worker";
            EXPECT_LE(decoder.waiting(), size_t(peers));
        }
        EXPECT_EQ(gate.count(), 1);
        EXPECT_EQ(decoder.waiting(), size_t(peers));

        gate.open();
        auto newest_of = [&](int p) {
            const auto answer = decoder.picture(node(uint8_t(p)), pictures[p][changes - 1]);
            return answer.ready && answer.picture && colour_of(answer.picture) == colour(p, changes - 1);
        };
        ASSERT_TRUE(turn_until([&] {
            for (int p = 0; p < peers; ++p)
                if (!newest_of(p))
                    return false;
            return true;
        })) << "not every newest picture was decoded";
        EXPECT_EQ(gate.count(), peers + 1) << "the first picture, then each peer's newest";
        EXPECT_EQ(gate.max_running(), 1);
        EXPECT_EQ(gate.on_gui(), 0);
        EXPECT_EQ(decoder.waiting(), 0u);
        // Each peer's newest was told, once.
        ASSERT_EQ(told.size(), size_t(peers));
        for (int p = 0; p < peers; ++p)
            EXPECT_EQ(std::count(told.begin(), told.end(), std::pair(node(uint8_t(p)), colour(p, changes - 1))), 1)
                << "peer " << p;
    }
}

// Nothing to decode is answered at once: no picture, and one the header
// rules refuse. The same bytes again are not decoded again.
TEST_F(Decoder, NoPictureAndARefusedOneAreAnsweredAtOnceAndADecodedOneIsKept)
{
    Gate gate;
    gate.open();
    AvatarDecoder decoder(gate.decode());
    const bytes refused = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                           0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 2, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    for (const bytes& none : {bytes{}, refused}) {
        const auto answer = decoder.picture(node(1), none);
        EXPECT_TRUE(answer.ready);
        EXPECT_FALSE(answer.picture);
    }
    EXPECT_EQ(decoder.waiting(), 0u);

    const bytes red = solid_png(4, 0xff0000);
    EXPECT_FALSE(decoder.picture(node(1), red).ready);
    ASSERT_TRUE(turn_until([&] { return decoder.picture(node(1), red).ready; }));
    const auto first = decoder.picture(node(2), red);  // another peer's: its own
    ASSERT_TRUE(turn_until([&] { return decoder.picture(node(2), red).ready; }));
    EXPECT_FALSE(first.ready);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(colour_of(decoder.picture(node(1), red).picture), 0xff0000u);
    EXPECT_EQ(gate.count(), 2);
}

// A peer that goes while its picture is decoded: the picture is dropped,
// not told, also when the peer is back by then; what waits goes with it.
// Stopping waits for the decoding that runs and drops what waits.
TEST_F(Decoder, APictureFinishedAfterItsPeerWentIsDroppedAndStoppingEndsTheWorker)
{
    Gate gate;
    std::vector<ZTRawName> told;
    {
        AvatarDecoder decoder(gate.decode());
        decoder.signal_decoded().connect(
            [&](const ZTRawName& id, const Glib::RefPtr<Gdk::Pixbuf>&) { told.push_back(id); });
        const bytes red = solid_png(4, 0xff0000);
        const bytes blue = solid_png(4, 0x0000ff);
        EXPECT_FALSE(decoder.picture(node(1), red).ready);
        ASSERT_TRUE(gate.started(1));
        EXPECT_FALSE(decoder.picture(node(2), red).ready);
        EXPECT_EQ(decoder.waiting(), 1u);
        decoder.forget(node(1));
        decoder.forget(node(2));
        EXPECT_EQ(decoder.waiting(), 0u);
        // Node 1 is back with another picture before the first is done.
        EXPECT_FALSE(decoder.picture(node(1), blue).ready);
        gate.open();
        ASSERT_TRUE(turn_until([&] { return decoder.picture(node(1), blue).ready; }));
        EXPECT_EQ(colour_of(decoder.picture(node(1), blue).picture), 0x0000ffu);
        EXPECT_EQ(told, std::vector<ZTRawName>{node(1)});
        EXPECT_EQ(gate.count(), 2) << "node 2's waiting picture was never decoded";

        // Stopped with a picture waiting: nothing more is told or decoded.
        Gate held;
        AvatarDecoder second(held.decode());
        second.signal_decoded().connect(
            [&](const ZTRawName& id, const Glib::RefPtr<Gdk::Pixbuf>&) { told.push_back(id); });
        EXPECT_FALSE(second.picture(node(3), red).ready);
        ASSERT_TRUE(held.started(1));
        EXPECT_FALSE(second.picture(node(4), red).ready);
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            held.open();
        });
        second.stop();
        opener.join();
        EXPECT_FALSE(second.picture(node(5), blue).ready);
        EXPECT_EQ(second.waiting(), 0u);
        while (Glib::MainContext::get_default()->iteration(false)) {
        }
        EXPECT_EQ(held.count(), 1);
    }
    EXPECT_EQ(told, std::vector<ZTRawName>{node(1)});
}

// A peer back to a picture decoded before, or to none, while another of
// its pictures is decoded: that one is not drawn over it when it is done.
// Another peer's picture, decoded after it, says when it was done.
TEST_F(Decoder, APictureOlderThanThePeersNewestIsNotTold)
{
    const bytes red = solid_png(4, 0xff0000);
    const bytes blue = solid_png(4, 0x0000ff);
    const bytes green = solid_png(4, 0x00ff00);
    for (const bool back_to_none : {false, true}) {
        SCOPED_TRACE(back_to_none ? "back to none" : "back to red");
        Gate gate;
        AvatarDecoder decoder(gate.decode());
        std::vector<std::pair<ZTRawName, uint32_t>> told;
        decoder.signal_decoded().connect([&](const ZTRawName& id, const Glib::RefPtr<Gdk::Pixbuf>& picture) {
            told.emplace_back(id, picture ? colour_of(picture) : 0);
        });
        std::vector<std::pair<ZTRawName, uint32_t>> want;
        if (!back_to_none) {
            gate.allow(1);
            EXPECT_FALSE(decoder.picture(node(1), red).ready);
            ASSERT_TRUE(turn_until([&] { return !told.empty(); }));
            want.emplace_back(node(1), 0xff0000u);
        }
        EXPECT_FALSE(decoder.picture(node(1), blue).ready);
        ASSERT_TRUE(gate.started(back_to_none ? 1 : 2));
        const auto back = decoder.picture(node(1), back_to_none ? bytes{} : red);
        ASSERT_TRUE(back.ready);
        EXPECT_EQ(back.picture ? colour_of(back.picture) : 0, back_to_none ? 0u : 0xff0000u);
        EXPECT_FALSE(decoder.picture(node(2), green).ready);
        gate.open();
        want.emplace_back(node(2), 0x00ff00u);
        ASSERT_TRUE(turn_until([&] { return told.size() >= want.size() && told.back().first == node(2); }));
        EXPECT_EQ(told, want);
    }
}

// Decoded pictures past the budget: the longest unused are let go and
// decoded again when asked for; the newest stays.
TEST_F(Decoder, PicturesPastTheBudgetAreLetGoLongestUnusedFirst)
{
    const int side = 1024;  // 4 MB a picture
    const int peers = int(decoded_avatars_budget / (size_t(side) * side * 4)) + 4;
    std::atomic<int> decoded = 0;
    AvatarDecoder decoder([&](const bytes&) {
        ++decoded;
        return Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, side, side);
    });
    const bytes red = solid_png(4, 0xff0000);
    for (int p = 0; p < peers; ++p) {
        EXPECT_FALSE(decoder.picture(node(uint8_t(p)), red).ready);
        ASSERT_TRUE(turn_until([&] { return decoder.picture(node(uint8_t(p)), red).ready; }));
    }
    EXPECT_EQ(decoded, peers);
    // The first four went, the rest stay.
    for (int p = peers - 1; p >= 4; --p)
        EXPECT_TRUE(decoder.picture(node(uint8_t(p)), red).ready) << p;
    EXPECT_EQ(decoded, peers);
    EXPECT_FALSE(decoder.picture(node(0), red).ready);
    ASSERT_TRUE(turn_until([&] { return decoder.picture(node(0), red).ready; }));
    EXPECT_EQ(decoded, peers + 1);
}

} // namespace
} // namespace decoder_test
