/*
 * Pins what VelmoraAppInfo answers through its ZTAppInfo interface, the shape of the user agent
 * text and the label built from the host name. Fixed answers sit in a table, while the user agent
 * depends on the machine and is matched by a pattern and against processor_description. The host
 * label is computed in a forked child that renames its own UTS namespace and sends the label back
 * through a pipe. The parent compares that text, or a bracketed failure text when the child did
 * not succeed.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "base/app_info.h"
#include "base/system_info.h"
#include "base/text_utils.h"

namespace {

TEST(AppInfo, EverySlotAnswers)
{
    VelmoraAppInfo app;
    const ZTAppInfo& info = app;
    struct Case {
        const char* slot;
        std::string got, expect;
    } cases[] = {
        {"reserved_number", std::to_string(info.reserved_number()), "0"},
        {"node_code", std::to_string(info.node_code()), "60149"},
        {"node_system_name", info.node_system_name(), "velmora.system"},
        {"status_no_connection", info.status_no_connection(), "No connection"},
        {"status_initializing", info.status_initializing(), "Initializing..."},
        {"status_please_wait", info.status_please_wait(), "Please wait..."},
        {"status_discovery", info.status_discovery(), "Discovery..."},
        {"reserved_text_a", info.reserved_text_a(), ""},
        {"reserved_text_b", info.reserved_text_b(), ""},
        {"site_url kind 0", info.site_url(0, true), "https://velmorax.example"},
        {"site_url kind 1", info.site_url(1, true), "https://velmorax.example/downloads.html"},
        {"site_url plain", info.site_url(1, false), "http://velmorax.example/downloads.html"},
        {"app_id_alias", info.app_id_alias(), "net.velmorax"},
        {"version_text", info.version_text(false), "7.0"},
        {"version_text comma", info.version_text(true), "7,0"},
        {"app_name display", info.app_name(false, false), "velmora x"},
        {"app_name display, first flag set", info.app_name(true, false), "velmora x"},
        {"app_name compact", info.app_name(false, true), "velmorax"},
        {"app_name compact, first flag set", info.app_name(true, true), "velmorax"},
        {"version_major", std::to_string(info.version_major()), "7"},
        {"version_minor", std::to_string(info.version_minor()), "0"},
        {"velname lower", info.velname(true), "velname"},
        {"velname", info.velname(false), "Velname"},
        {"app_id", info.app_id(), "net.velmorax"},
        {"display_backend", info.display_backend(), "Wayland"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expect) << c.slot;
}

TEST(AppInfo, UserAgentNamesSystemAndProcessor)
{
    VelmoraAppInfo info;
    // One to three numeric parts are accepted for the system version: 6, 6.8 and 6.8.12 match,
    // while 6.8.12-generic fails because "; 64 bit; " must follow the digits.
    const std::regex head(R"(^net\.velmorax/7\.0 \(Linux \d+(\.\d+){0,2}; 64 bit; )");
    for (bool detailed : {true, false}) {
        const std::string agent = info.user_agent(detailed);
        EXPECT_TRUE(std::regex_search(agent, head)) << agent;
        EXPECT_TRUE(agent.ends_with("; 64 bit; " + processor_description(detailed) + ")")) << agent;
    }
    EXPECT_TRUE(info.user_agent(false).ends_with("; 64 bit; AMD64)"));
}

// host_label in a child with its own host name (a UTS namespace), so the
// machine's name is never touched.
std::string host_label_for(const std::string& name)
{
    int out[2];
    if (pipe(out) != 0)
        return "<no pipe>";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        // unshare comes first and the || stops at its failure, so sethostname runs only once the
        // child has its own namespace; otherwise the machine itself would be renamed.
        if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.data(), name.size()) != 0)
            _exit(2);
        const std::string label = VelmoraAppInfo().host_label();
        if (write(out[1], label.data(), label.size()) != static_cast<ssize_t>(label.size()))
            _exit(3);
        // _exit skips the test program's exit handlers and a second flush of output buffers copied
        // by fork.
        _exit(0);
    }
    // The read loop sees the end only when every write end is closed; with this copy open it would
    // wait forever.
    close(out[1]);
    std::string label;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        label.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The text carries the raw wait status, not the exit code: a child that left with 2 shows as
    // 512 on Linux.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed " + std::to_string(status) + ">";
    return label;
}

TEST(AppInfo, HostLabelFromTheHostName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a UTS namespace needs root";
    const std::string long_name = "abcdefghij-abcdefghij-abcdefghij-abcdefg";
    ASSERT_EQ(long_name.size(), 40u);
    // In the third row %, both bytes of the UTF-8 letter, ~ and / each become one underscore,
    // giving box_1___x_y; an empty name yields the word host.
    struct Case {
        std::string name, expect;
    } cases[] = {
        {"box1", "Linux box1"},
        {long_name, "Linux " + long_name},
        {"box%1\xC3\xA9~x/y", "Linux box_1___x_y"},
        {"", "Linux host"},
    };
    for (const Case& c : cases) {
        const std::string label = host_label_for(c.name);
        EXPECT_EQ(label, c.expect) << c.name;
        // Cut to a fixed 32-byte field, as the core start does, it is a
        // display name the core accepts.
        EXPECT_TRUE(is_valid_name_text(label.substr(0, 32))) << label;
    }
}

}  // namespace
