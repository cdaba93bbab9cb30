// labels: network threaded
// A start the core never takes: the daemon client gives up at the start's
// deadline (shortened for the test), logs it and raises no `started`; once
// the core moves again a restart brings the services online. A program of
// its own: the client comes up once per process, inside the test namespace.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "deam_recorder.h"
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

TEST(DeamClientDeadline, AStartTheCoreNeverTakesEndsAtItsDeadline)
{
    NETRIG_REQUIRE_ROOT();
    static LogCapture log;
    g_log_set_writer_func(&LogCapture::write, &log, nullptr);
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(rig.run_in(0, [&] {
        auto deam = ZTDeam::instance();
        deam_set_engine_ops(&stand_in_engine);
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
        // The holder let the start through as it went: the core takes it late
        // and is started, though the client never went on to go online.
        deam_client_set_start_wait_for_test(0);
        ASSERT_EQ(deam->post_command(2), 0) << "a second start posts nothing";
        ASSERT_EQ(deam->post_command(1), 0);
        ASSERT_EQ(deam->post_command(2), 0);
        ASSERT_TRUE(listener->wait_for_count("started", 1));
        EXPECT_EQ(deam_context_current.load()->state.load(), deam_services_online);
        // The stop found the services started, not online: it raised nothing.
        EXPECT_EQ(listener->calls(), (std::vector<std::string>{"starting", "starting", "started"}));

        deam->post_command(1);
        ASSERT_TRUE(listener->wait_for_count("stopped", 1));
        deam->queue().stop();
        deam->finalize();
        deam_set_engine_ops(nullptr);
    }));
}

} // namespace
