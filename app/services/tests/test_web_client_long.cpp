// labels: long
// Time limits of the HTTP client: a minute each.
#include "web_test_env.h"

namespace webtest {
namespace {

long long seconds_since(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

// A manifest request ends after 45 s in all.
TEST_F(WebTest, StalledManifestTimesOutAfter45Seconds)
{
    Server server(dir, "trusted", "main");
    get(server, "stall");
    ASSERT_TRUE(server.wait_requests(1));
    auto begin = Clock::now();
    auto replies = collector->wait_replies(1, 120s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response.status, 3);
    auto took = seconds_since(begin, replies[0].at);
    EXPECT_GE(took, 40);
    EXPECT_LE(took, 50);
}

// A download has no total limit but ends when it receives nothing for 60 s.
TEST_F(WebTest, StalledDownloadEndsAfterAMinuteOfSilence)
{
    Server server(dir, "trusted", "main");
    FILE* file = std::fopen((dir / "stall.out").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    get(server, "stall", ZTWeb::kind_download, file);
    ASSERT_TRUE(server.wait_requests(1));
    auto begin = Clock::now();
    auto replies = collector->wait_replies(1, 180s);
    std::fclose(file);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response.status, 3);
    auto took = seconds_since(begin, replies[0].at);
    EXPECT_GE(took, 55);
    EXPECT_LE(took, 75);
    EXPECT_EQ(read_file(dir / "stall.out"), std::string(10, 'y'));
}

} // namespace
} // namespace webtest
