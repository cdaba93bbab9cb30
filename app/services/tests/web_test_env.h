// What the HTTP client's tests share beyond the servers: a listener that
// collects replies and a fixture that starts the client for each test.
#pragma once

#include <gtest/gtest.h>

#include "https_rig.h"
#include "services/web_client.h"

namespace webtest {

struct Reply {
    IZTWeb::Response response;
    Clock::time_point at;
};

class Collector : public IZTWeb {
public:
    void web_reply(const Response& r) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            replies_.push_back({r, Clock::now()});
        }
        changed_.notify_all();
    }
    void web_progress(uint64_t total, uint64_t now) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.emplace_back(total, now);
    }
    // The first n replies, waiting at most `limit` for them.
    std::vector<Reply> wait_replies(size_t n, std::chrono::milliseconds limit = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
        return replies_;
    }
    std::vector<std::pair<uint64_t, uint64_t>> progress()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reply> replies_;
    std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

// Per test: the client started with a fresh collector; per suite: the two
// CAs, the system bundle replaced by the test CA.
class WebTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { ASSERT_EQ(prepare_certificates(dir), ""); }
    static void TearDownTestSuite() { remove_certificates(dir); }

protected:
    void SetUp() override
    {
        web = ZTWeb::instance();
        collector = std::make_shared<Collector>();
        web->add_listener(collector);
        web->start();
    }
    void TearDown() override
    {
        web->stop();
        web->remove_listener(collector);
        ZTWeb::set_time_limits_for_test(0, 0);
    }
    uint64_t get(const Server& s, const std::string& path, int32_t kind = ZTWeb::kind_manifest, FILE* file = nullptr)
    {
        return web->request(kind, file, s.url(), path, "", "", "", "velmora-test", "1.0", "", "", "", "");
    }

    static inline std::filesystem::path dir;
    std::shared_ptr<ZTWeb> web;
    std::shared_ptr<Collector> collector;
};

} // namespace webtest
