// labels: network threaded
// A start the core does not take in time: the daemon client gives up at the
// start's deadline (shortened for the test), logs it, raises no `started`
// and queues a stop behind the start, so the start the core takes late is
// undone; services started but never online stop on the client's stop; a
// restart brings the services online. A program of
// its own: the client comes up once per process, inside the test namespace.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "deam_recorder.h"
#include "services/core_link.h"
#include "rig/netns_rig.h"

namespace {

using namespace core_rig;

// The warnings the process logged.
struct LogCapture {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> warnings;

    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer self)
    {
        auto* capture = static_cast<LogCapture*>(self);
        if (level & G_LOG_LEVEL_WARNING)
            for (gsize i = 0; i < n; ++i)
                if (std::string(fields[i].key) == "MESSAGE") {
                    const auto* text = static_cast<const char*>(fields[i].value);
                    std::lock_guard<std::mutex> lock(capture->mutex);
                    capture->warnings.emplace_back(fields[i].length < 0 ? std::string(text)
                                                                        : std::string(text, fields[i].length));
                    capture->cv.notify_all();
                }
        return g_log_writer_default(level, fields, n, nullptr);
    }
    bool wait_for(const std::string& part)
    {
        return wait_until(mutex, cv, [&] {
            for (const auto& w : warnings)
                if (w.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
};

// A subscriber on the command topic that holds the topic's delivery thread
// on the first start command until it is released: the core takes nothing
// meanwhile.
class StartHolder {
public:
    StartHolder()
    {
        netxid_from_str(&topic_, NETTOPIC_COMMAND);
        const netcallback_spec spec = netcallback_make(&StartHolder::on_message, this);
        key_ = nettopic_subscribe(&topic_, &spec);
    }
    ~StartHolder()
    {
        release();
        if (key_)
            nettopic_unsubscribe(&topic_, key_);
    }
    bool subscribed() const { return key_ != 0; }
    bool wait_held() { return wait_until(mutex_, cv_, [&] { return held_; }); }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    static int on_message(const netqueue_entry* entry, void** words)
    {
        auto* self = static_cast<StartHolder*>(words[0]);
        if (entry->type != deam_control_start)
            return 0;
        std::unique_lock<std::mutex> lock(self->mutex_);
        if (self->held_)
            return 0;
        self->held_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [self] { return self->released_; });
        return 0;
    }

    netxid topic_{};
    uint64_t key_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool released_ = false;
};

// A stand-in engine that counts its starts and stops.
std::mutex engine_lock;
int engine_starts = 0;
int engine_stops = 0;
const deam_engine_ops counting_engine = {
    [](const engine_config*) {
        std::lock_guard<std::mutex> lock(engine_lock);
        ++engine_starts;
        return 0;
    },
    [] {
        std::lock_guard<std::mutex> lock(engine_lock);
        ++engine_stops;
    },
    [] {}};

// Looks at pred every 10 ms until it holds or a minute passed (for a state
// of the core that no one signals).
template <class Pred> bool eventually(Pred pred)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(DeamClientDeadline, AStartTheCoreTakesAfterItsDeadlineIsStoppedAgain)
{
    NETRIG_REQUIRE_ROOT();
    static LogCapture log;
    g_log_set_writer_func(&LogCapture::write, &log, nullptr);
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(rig.run_in(0, [&] {
        auto deam = ZTDeam::instance();
        deam_set_engine_ops(&counting_engine);
        ASSERT_NE(deam_context_current.load(), nullptr);
        auto listener = std::make_shared<DeamRecorder>();
        deam->add_listener(listener);
        fill_config(*ZTConfig::instance());
        constexpr uint64_t deadline_ms = 300;
        deam_client_set_start_wait_for_test(deadline_ms);

        {
            StartHolder holder;
            ASSERT_TRUE(holder.subscribed());
            const auto posted = std::chrono::steady_clock::now();
            ASSERT_EQ(deam->post_command(2), 0);
            ASSERT_TRUE(holder.wait_held());
            // The worker gives up on its own and says so; the topic is
            // still held.
            ASSERT_TRUE(log.wait_for("starting the services: the core did not take the command within 300 ms"));
            const auto waited = std::chrono::steady_clock::now() - posted;
            EXPECT_GE(waited, std::chrono::milliseconds(deadline_ms));
            EXPECT_LT(waited, std::chrono::milliseconds(deam_start_wait_ms)) << "the shortened deadline applies";
            EXPECT_EQ(listener->calls(), std::vector<std::string>{"starting"});
        }
        // The holder let the start through as it went: the core takes it
        // late, and the stop the client queued behind it when it gave up
        // ends it again. Nothing keeps running that the client reported as
        // not started.
        ASSERT_TRUE(eventually([] {
            std::lock_guard<std::mutex> lock(engine_lock);
            return engine_stops == 1 && deam_context_current.load()->state.load() == deam_services_stopped;
        })) << "engine starts " << engine_starts << ", stops " << engine_stops << ", services state "
            << deam_context_current.load()->state.load();
        EXPECT_EQ(engine_starts, 1);
        deam_client_set_start_wait_for_test(0);
        ASSERT_EQ(deam->post_command(2), 0) << "a second start posts nothing";

        // Services started but never online, as a start taken late leaves
        // them (posted here without the client): the client's stop ends them.
        auto record = std::make_unique<deam_services_config>();
        build_start_record(*ZTConfig::instance(), record.get());
        const uint64_t late = deam_post_command(deam_control_start, record.get(), sizeof *record);
        ASSERT_TRUE(core_wait_command_delivered(late, 60000, "the test's start"));
        ASSERT_EQ(deam_context_current.load()->state.load(), deam_services_started);
        ASSERT_EQ(deam->post_command(1), 0);
        ASSERT_TRUE(listener->wait_for_count("stopped", 1));
        EXPECT_EQ(deam_context_current.load()->state.load(), deam_services_stopped);
        {
            std::lock_guard<std::mutex> lock(engine_lock);
            EXPECT_EQ(engine_stops, engine_starts) << "every engine start was stopped";
        }

        ASSERT_EQ(deam->post_command(2), 0);
        ASSERT_TRUE(listener->wait_for_count("started", 1));
        EXPECT_EQ(deam_context_current.load()->state.load(), deam_services_online);
        EXPECT_EQ(listener->calls(),
                  (std::vector<std::string>{"starting", "stopping", "stopped", "starting", "started"}));

        deam->post_command(1);
        ASSERT_TRUE(listener->wait_for_count("stopped", 1));
        deam->queue().stop();
        deam->finalize();
        deam_set_engine_ops(nullptr);
    }));
}

} // namespace
