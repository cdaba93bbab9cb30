// labels: threaded
// The HTTP client against local HTTPS servers in a private namespace.
#include "web_test_env.h"

#include <netinet/in.h>

namespace webtest {
namespace {

std::string write_file(const std::filesystem::path& p, size_t size)
{
    std::string bytes(size, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(p, std::ios::binary).write(bytes.data(), bytes.size());
    return bytes;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// "At once" for a stop or a cancel of a running transfer: without waiting
// out the transfer's own time-outs (45 s for a manifest, a minute of silence
// for a download); how fast a busy machine joins a thread is not the tests'
// matter.
constexpr long long well_before_a_time_out_ms = 30000;

long long ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

TEST_F(WebTest, TwoRequestsRunInOrderEachAfterItsWait)
{
    Server server(dir, "trusted", "main");
    std::string small = write_file(dir / "small.json", 300);
    auto begin = Clock::now();
    uint64_t first = get(server, "file/small.json");
    uint64_t second = get(server, "missing");
    EXPECT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    auto replies = collector->wait_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    const auto& a = replies[0].response;
    const auto& b = replies[1].response;
    EXPECT_EQ(a.id, first);
    EXPECT_EQ(a.kind, ZTWeb::kind_manifest);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.response_code, 200);
    EXPECT_EQ(a.body, small);
    EXPECT_EQ(a.sha256, sha256_upper(small));
    // An HTTP error is a completed request with its code.
    EXPECT_EQ(b.id, second);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.response_code, 404);
    EXPECT_EQ(b.body, "not found");
    EXPECT_GE(ms_between(begin, replies[0].at), 2900);
    EXPECT_GE(ms_between(replies[0].at, replies[1].at), 2900);
    EXPECT_EQ(server.requests().size(), 2u);
}

// A queued request goes without a reply; the running one ends at once with
// status 1 and the request behind it still runs.
TEST_F(WebTest, CancelQueuedAndRunningRequests)
{
    Server server(dir, "trusted", "main");
    uint64_t stall = get(server, "stall");
    uint64_t dropped = get(server, "bytes/5");
    uint64_t next = get(server, "bytes/7");
    auto begin = Clock::now();
    web->cancel(dropped);
    EXPECT_LT(ms_between(begin, Clock::now()), 1000);
    ASSERT_TRUE(server.wait_requests(1)); // the stalled reply is running
    begin = Clock::now();
    web->cancel(stall);
    auto replies = collector->wait_replies(1);
    ASSERT_GE(replies.size(), 1u);
    EXPECT_EQ(replies[0].response.id, stall);
    EXPECT_EQ(replies[0].response.status, 1);
    EXPECT_LT(ms_between(begin, replies[0].at), well_before_a_time_out_ms);
    replies = collector->wait_replies(2);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].response.id, next);
    EXPECT_EQ(replies[1].response.body, "xxxxxxx");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[1].find("/bytes/7"), std::string::npos);
}

// A request cancelled during its pause never ran: no reply, nothing sent,
// and the one behind it gets its own full pause.
TEST_F(WebTest, CancelDuringThePauseDropsTheRequestUnreported)
{
    Server server(dir, "trusted", "main");
    uint64_t first = get(server, "bytes/1");
    uint64_t second = get(server, "bytes/2");
    auto begin = Clock::now();
    web->cancel(first);
    EXPECT_LT(ms_between(begin, Clock::now()), 1000);
    auto replies = collector->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response.id, second);
    EXPECT_EQ(replies[0].response.body, "xx");
    EXPECT_GE(ms_between(begin, replies[0].at), 2900);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("/bytes/2"), std::string::npos);
}

TEST_F(WebTest, CancelOfZeroOrUnknownIdReturnsPromptly)
{
    auto begin = Clock::now();
    web->cancel(0);
    EXPECT_LT(ms_between(begin, Clock::now()), 100);
    begin = Clock::now();
    web->cancel(424242);
    EXPECT_LT(ms_between(begin, Clock::now()), 1000);
    // Without a worker nobody takes the list: back after about 1000 ms.
    web->stop();
    begin = Clock::now();
    web->cancel(424243);
    auto took = ms_between(begin, Clock::now());
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 3000);
}

TEST_F(WebTest, KindZeroIsReportedFailedAndNeverSent)
{
    Server server(dir, "trusted", "main");
    uint64_t id = get(server, "bytes/5", 0);
    auto replies = collector->wait_replies(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].response.id, id);
    EXPECT_EQ(replies[0].response.status, -1);
    EXPECT_EQ(replies[0].response.response_code, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(WebTest, DownloadGoesToTheFileWithItsDigestAndRisingProgress)
{
    Server server(dir, "trusted", "main");
    constexpr size_t size = 64u << 20;
    std::string bytes = write_file(dir / "big.bin", size);
    std::filesystem::path out = dir / "big.out";
    FILE* file = std::fopen(out.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    get(server, "file/big.bin", ZTWeb::kind_download, file);
    auto replies = collector->wait_replies(1, 120s);
    std::fclose(file);
    ASSERT_EQ(replies.size(), 1u);
    const auto& r = replies[0].response;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.response_code, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.sha256, sha256_upper(bytes));
    EXPECT_TRUE(read_file(out) == bytes);
    auto progress = collector->progress();
    ASSERT_GE(progress.size(), 2u);
    bool rising = true;
    for (size_t i = 1; i < progress.size(); ++i)
        rising = rising && progress[i].second >= progress[i - 1].second;
    EXPECT_TRUE(rising);
    EXPECT_LT(progress.front().second, size);
    EXPECT_EQ(progress.back().first, size);
    EXPECT_EQ(progress.back().second, size);
}

// POST body, basic authentication and the user agent reach the server; an
// empty first comment still opens the comment list.
TEST_F(WebTest, PostAuthenticationAndUserAgentReachTheServer)
{
    Server server(dir, "trusted", "main");
    web->request(ZTWeb::kind_manifest, nullptr, server.url(), "echo", "version=7", "Linux 6.1", "64 bit", "prod",
                 "7.0", "AMD64", "alice", "s3cret", "");
    web->request(ZTWeb::kind_manifest, nullptr, server.url(), "", "", "", "b", "prod", "7.0", "", "alice", "", "");
    web->request(ZTWeb::kind_manifest, nullptr, server.url() + "/bytes", "3", "", "a", "", "prod", "7.0", "",
                 "", "", "Whole/1.0");
    auto replies = collector->wait_replies(3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].response.body, "version=7");
    EXPECT_EQ(replies[2].response.body, "xxx");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(seen[0].find(R"j("method": "POST", "path": "/echo")j"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(R"j("agent": "prod/7.0 (Linux 6.1; 64 bit; AMD64)")j"), std::string::npos) << seen[0];
    // "alice:s3cret" in Base64.
    EXPECT_NE(seen[0].find(R"j("auth": "Basic YWxpY2U6czNjcmV0")j"), std::string::npos) << seen[0];
    EXPECT_NE(seen[0].find(R"j("body": "version=7")j"), std::string::npos) << seen[0];
    // No password: no authentication.
    EXPECT_NE(seen[1].find(R"j("method": "GET", "path": "/")j"), std::string::npos) << seen[1];
    EXPECT_NE(seen[1].find(R"j("agent": "prod/7.0 (; b)", "auth": "")j"), std::string::npos) << seen[1];
    EXPECT_NE(seen[2].find(R"j("path": "/bytes/3", "agent": "Whole/1.0")j"), std::string::npos) << seen[2];
}

TEST_F(WebTest, ConnectionFailuresMapToTheirStatus)
{
    Server stranger(dir, "stranger", "stranger");
    web->request(ZTWeb::kind_manifest, nullptr, "https://127.0.0.1:" + std::to_string(closed_port()), "", "", "",
                 "", "p", "1", "", "", "", "");
    // The namespace has no route beyond loopback: the query cannot leave.
    web->request(ZTWeb::kind_manifest, nullptr, "https://update.velmora.invalid", "update.json", "", "", "", "p",
                 "1", "", "", "", "");
    web->request(ZTWeb::kind_manifest, nullptr, stranger.url(), "bytes/4", "", "", "", "p", "1", "", "", "", "");
    auto replies = collector->wait_replies(3, 60s);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].response.status, 2);
    EXPECT_EQ(replies[1].response.status, 3);
    EXPECT_EQ(replies[2].response.status, -1); // certificate of another CA
    EXPECT_EQ(replies[2].response.response_code, 0);
}

// Only HTTPS is spoken, also where a redirect leads, and a reply read into
// memory stops at 1 MiB.
TEST_F(WebTest, PlainHttpAndOversizedRepliesFail)
{
    Server secure(dir, "trusted", "main");
    Server plain(dir, "", "plain");
    std::string limit = std::to_string(ZTWeb::body_limit);
    std::string over = std::to_string(ZTWeb::body_limit + 1);
    get(secure, "redirect?to=" + plain.url(false) + "/bytes/5");
    get(plain, "bytes/5"); // an http:// address from the start
    web->request(ZTWeb::kind_manifest, nullptr, plain.url(false), "bytes/5", "", "", "", "p", "1", "", "", "", "");
    get(secure, "bytes/" + limit);
    get(secure, "bytes/" + over);
    auto replies = collector->wait_replies(5, 60s);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0].response.status, -1);
    EXPECT_EQ(replies[1].response.status, -1);
    EXPECT_EQ(replies[2].response.status, -1);
    EXPECT_EQ(replies[3].response.status, 0);
    EXPECT_EQ(replies[3].response.body.size(), ZTWeb::body_limit);
    EXPECT_EQ(replies[4].response.status, -1);
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(secure.requests().size(), 3u);
}

TEST_F(WebTest, StopDropsAWaitingRequestAndJoinsPromptly)
{
    Server server(dir, "trusted", "main");
    get(server, "bytes/5");
    auto begin = Clock::now();
    web->stop();
    EXPECT_LT(ms_between(begin, Clock::now()), well_before_a_time_out_ms);
    // A running transfer ends unreported as well.
    web->start();
    get(server, "stall");
    ASSERT_TRUE(server.wait_requests(1, 20s));
    begin = Clock::now();
    web->stop();
    EXPECT_LT(ms_between(begin, Clock::now()), well_before_a_time_out_ms);
    EXPECT_TRUE(collector->wait_replies(1, 0ms).empty());
    EXPECT_EQ(server.requests().size(), 1u);
}


// The time limits, shortened for the test (a minute each otherwise; the
// defaults are checked first): a stalled manifest ends when its total limit
// is reached, well before the stall limit; a stalled download outlives a
// manifest's limit and ends once nothing came for the stall limit. Both end
// with status 3. Each limit starts after the pause in front of the request
// and holds the connection's set-up too: the lower bounds count from the
// request's queueing.
TEST_F(WebTest, StalledTransfersEndAtTheirTimeLimits)
{
    EXPECT_EQ(ZTWeb::manifest_limit_ms(), 45000) << "a manifest's limit unless a test sets one";
    EXPECT_EQ(ZTWeb::stall_limit_seconds(), 60) << "the stall limit unless a test sets one";
    Server server(dir, "trusted", "main");
    {
        SCOPED_TRACE("manifest");
        constexpr long limit_ms = 3000;
        ZTWeb::set_time_limits_for_test(limit_ms, 0);
        const auto queued = Clock::now();
        get(server, "stall");
        ASSERT_TRUE(server.wait_requests(1, 20s));
        const auto seen = Clock::now();
        const auto replies = collector->wait_replies(1, 120s);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].response.status, 3);
        EXPECT_GE(ms_between(queued, replies[0].at), ZTWeb::wait_before_request_ms + limit_ms);
        EXPECT_LT(ms_between(seen, replies[0].at), ZTWeb::stall_limit_s * 1000)
            << "the manifest's limit, not the stall, ended it";
    }
    {
        SCOPED_TRACE("download");
        constexpr long manifest_ms = 1000;
        constexpr long stall_s = 4;
        ZTWeb::set_time_limits_for_test(manifest_ms, stall_s);
        FILE* file = std::fopen((dir / "stall.out").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const auto queued = Clock::now();
        get(server, "stall", ZTWeb::kind_download, file);
        const auto replies = collector->wait_replies(2, 120s);
        std::fclose(file);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].response.status, 3);
        EXPECT_GE(ms_between(queued, replies[1].at), ZTWeb::wait_before_request_ms + stall_s * 1000)
            << "ended before a stall limit of silence";
        EXPECT_EQ(read_file(dir / "stall.out"), std::string(10, 'y'));
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

} // namespace
} // namespace webtest
