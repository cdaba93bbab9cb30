// labels: threaded
// The event receiver on the event topic of a running daemon host: events
// reach its listeners in topic order, an empty payload as an empty vector,
// and none after a listener left or the receiver was finalised.
#include <gtest/gtest.h>

#include "core_rig.h"
#include "services/deam_processing.h"

namespace {

using namespace core_rig;

class Listener : public IZTDeamProcessing {
public:
    void on_event(int32_t code, const std::vector<uint8_t>& payload) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(code, payload);
        }
        cv.notify_all();
    }
    bool wait_for(size_t n)
    {
        return wait_until(mutex, cv, [&] { return events.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> events;
};

TEST(DeamProcessing, CarriesTopicEventsToItsListeners)
{
    HostScope host;
    ASSERT_TRUE(host.ok);
    auto receiver = ZTDeamProcessing::instance();
    ASSERT_NE(receiver->subscription(), 0u);
    auto first = std::make_shared<Listener>();
    auto second = std::make_shared<Listener>();
    receiver->add_listener(first);
    receiver->add_listener(second);

    ASSERT_NE(deam_post_event(0x1411, nullptr, 0), 0u);
    for (uint8_t i = 0; i < 50; ++i)
        deam_post_event(0x1900, &i, 1);
    ASSERT_TRUE(first->wait_for(51));
    ASSERT_TRUE(second->wait_for(51));
    EXPECT_EQ(first->events[0].first, 0x1411);
    EXPECT_TRUE(first->events[0].second.empty());
    for (uint8_t i = 0; i < 50; ++i)
        ASSERT_EQ(first->events[1 + i].second, std::vector<uint8_t>{i});

    // A listener that left hears nothing more; the others go on.
    receiver->remove_listener(first);
    deam_post_event(0x1412, nullptr, 0);
    ASSERT_TRUE(second->wait_for(52));
    EXPECT_EQ(first->events.size(), 51u);

    // After finalize no event reaches anyone: once a plain subscriber of
    // the topic has the event, the receiver would have had it too.
    receiver->finalize();
    EXPECT_EQ(receiver->subscription(), 0u);
    CommandRecorder events(NETTOPIC_EVENT);
    deam_post_event(0x1412, nullptr, 0);
    ASSERT_TRUE(events.wait_for(0x1412, 1));
    EXPECT_EQ(second->events.size(), 52u);
}

} // namespace
