// Links go to the user's default handler. Here that is a recording handler
// installed in a temporary XDG tree, so no browser ever starts.
#include <gtest/gtest.h>

#include <giomm/appinfo.h>
#include <giomm/init.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link_recorder.h"
#include "base/system_info.h"

namespace {

struct LogRecord {
    std::vector<std::string> messages;
};

void record_log(const gchar*, GLogLevelFlags, const gchar* message, gpointer data)
{
    static_cast<LogRecord*>(data)->messages.push_back(message);
}

class OpenUrl : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        recorder_ = std::make_unique<shell_test::link_recorder>(std::initializer_list<std::string>{"http", "https"});
        ASSERT_TRUE(recorder_->ready());
        // No session bus is reached (GIO would otherwise announce each
        // launch on one, or start one for X).
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
    }

    static void TearDownTestSuite() { recorder_.reset(); }

    // Waits until the handler has recorded `n` addresses, then gives them in
    // sorted order (handlers run as separate processes, in any order).
    static std::vector<std::string> opened(size_t n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::string> lines = recorder_->opened();
        while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = recorder_->opened();
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static inline std::unique_ptr<shell_test::link_recorder> recorder_;
};

TEST_F(OpenUrl, DefaultHandlerGetsTheAddress)
{
    // The temporary tree is what GIO sees.
    Gio::init();
    auto handler = Gio::AppInfo::get_default_for_uri_scheme("http");
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->get_id(), "recorder.desktop");
    auto secure = Gio::AppInfo::get_default_for_uri_scheme("https");
    ASSERT_TRUE(secure);
    EXPECT_EQ(secure->get_id(), "recorder.desktop");

    LogRecord warnings;
    guint id = g_log_set_handler("velmora", G_LOG_LEVEL_WARNING, record_log, &warnings);

    // No handler for this scheme: the failure is logged, nothing is opened
    // and nothing reaches the caller.
    EXPECT_NO_THROW(open_url("nohandler://host/?next=http://a.example/"));
    ASSERT_EQ(warnings.messages.size(), 1u);
    EXPECT_NE(warnings.messages[0].find("nohandler://host/"), std::string::npos) << warnings.messages[0];

    struct Case {
        std::string url, expect;
    } cases[] = {
        {"velmorax.example", "http://velmorax.example"},
        {"www.velmorax.example/help.html", "http://www.velmorax.example/help.html"},
        {"https://velmorax.example/downloads.html", "https://velmorax.example/downloads.html"},
        {"http://velmorax.example/a?b=c", "http://velmorax.example/a?b=c"},
    };
    std::vector<std::string> expect;
    for (const Case& c : cases) {
        open_url(c.url);
        expect.push_back(c.expect);
    }
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(opened(expect.size()), expect);
    EXPECT_EQ(warnings.messages.size(), 1u);
    g_log_remove_handler("velmora", id);
}

}  // namespace
