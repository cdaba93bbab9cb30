// The text bundle "html": its registration and its 230 entries.
//
// Registration is process-wide, so every case starts by putting the bundle
// into the state it needs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resources/resources.h"

namespace {

std::string html_path(const std::string& name)
{
    return "/net/velmora/html/" + name + ".txt";
}

// The entry names the windows read.
std::vector<std::string> entry_names()
{
    // The names add up to 230: these 8, then 14 projects with 4 fields (56), 6 licences with 2
    // fields (12), and 11 topics in 14 languages (154). A new topic thus needs 14 entries, and the
    // count checked further down changes with it.
    std::vector<std::string> names = {"eula", "ztabout_preamble_0", "ztabout_preamble_1", "ztabout_eula",
                                      "arminfo_title", "arminfo_content", "arminfo_command", "arminfo_end"};
    for (int n = 0; n <= 13; ++n)
        for (const char* field : {"name", "url", "copyright", "license"})
            names.push_back("ztabout_project_" + std::string(field) + "_" + std::to_string(n));
    for (int n = 0; n <= 5; ++n)
        for (const char* field : {"title", "subject"})
            names.push_back("ztabout_license_" + std::string(field) + "_" + std::to_string(n));
    for (const char* topic : {"description", "streamer", "viewer", "requirements", "4kreq", "os", "appsupport",
                              "appnotsupport", "troubleshooting", "router", "copyrights"})
        for (const char* language : {"de", "en", "es", "es_us", "fr", "hy", "it", "ja", "ko", "pl", "pt_br", "ru",
                                     "tr", "zh_hans"})
            names.push_back("ztinstruction_" + std::string(topic) + "_" + language);
    return names;
}

// Runs body in a child process and reports whether it ended with status 0
// within the deadline; a body that never returns is killed and reported.
::testing::AssertionResult ends_in_child(const std::function<bool()>& body, const char* what)
{
    // A look-up that never ends cannot be stopped from within its own process, but a child can be
    // killed. Expectations recorded in the child would not reach the parent, so body reports
    // through its return value and the exit status.
    const pid_t child = fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork failed";
    if (child == 0)
        _exit(body() ? 0 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can watch the
    // deadline between pauses of 20 ms.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // This wait blocks until the killed child is gone and collects it, so that no zombie
            // is left.
            waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << what << " had not ended after 60 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The exit status means something only after a normal exit; a child ended by a signal, such as
    // a crash, counts as a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " failed (wait status " << status << ")";
}

TEST(TextBundle, IsAvailableOnlyWhileRegistered)
{
    // Another test in the same process may have left the bundle registered. If none did, this call
    // does nothing.
    html_unregister_resource();
    EXPECT_EQ(html_get_resource(), nullptr);

    html_register_resource();
    GResource* bundle = html_get_resource();
    ASSERT_NE(bundle, nullptr);
    EXPECT_FALSE(read_resource_text(bundle, html_path("eula")).empty());

    html_unregister_resource();
    EXPECT_EQ(html_get_resource(), nullptr);
    // The getter returns null here, and read_resource_text answers a null bundle with an empty
    // text, so callers can pass the result on unchecked.
    EXPECT_TRUE(read_resource_text(html_get_resource(), html_path("eula")).empty());
    html_unregister_resource();  // releasing twice is harmless
    EXPECT_EQ(html_get_resource(), nullptr);

    // Releasing clears the flag that guards the registration, so this call runs the bundle's
    // set-up again.
    html_register_resource();
    ASSERT_NE(html_get_resource(), nullptr);
    EXPECT_FALSE(read_resource_text(html_get_resource(), html_path("eula")).empty());
}

TEST(TextBundle, RegisteringARegisteredBundleDoesNothing)
{
    // GLib's own registration, run twice, links the bundle to itself and the
    // next look-up of any resource never ends.
    EXPECT_TRUE(ends_in_child(
        [] {
            html_unregister_resource();
            html_register_resource();
            html_register_resource();
            GResource* bundle = html_get_resource();
            // This look-up goes through GLib's list of registered bundles, not through one given
            // bundle, so it is the call that would hang if the list were linked to itself.
            GBytes* global = g_resources_lookup_data(html_path("eula").c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                                     nullptr);
            const bool found = bundle && global && !read_resource_text(bundle, html_path("eula")).empty();
            if (global)
                g_bytes_unref(global);
            // Registers once more, now after look-ups have used the bundle; the pointer handed out
            // earlier must stay the same.
            html_register_resource();
            const bool same = html_get_resource() == bundle;
            // Registrations are not counted: after three calls to register, one release is enough
            // to make the getter return null.
            html_unregister_resource();
            return found && same && html_get_resource() == nullptr;
        },
        "a look-up after registering the text bundle twice"));
}

TEST(TextBundle, AbsentBundleOrEntryGivesAnEmptyText)
{
    html_register_resource();
    GResource* bundle = html_get_resource();
    ASSERT_NE(bundle, nullptr);
    // Only the first case stops at the null bundle; the others reach the look-up and find no
    // entry. All of them give the same empty text, so a caller cannot tell them apart.
    const struct {
        GResource* bundle;
        std::string path;
    } cases[] = {
        {nullptr, html_path("eula")},
        {bundle, html_path("ztinstruction_router_xx")},   // a language without texts
        {bundle, html_path("ztinstruction_router")},      // no language at all
        {bundle, html_path("no_such_entry")},
        {bundle, "/net/velmora/html/"},
        {bundle, ""},
        {bundle, "/net/velmora/png/135.png"},             // another bundle's entry
    };
    for (const auto& c : cases)
        EXPECT_TRUE(read_resource_text(c.bundle, c.path).empty()) << c.path;
}

TEST(TextBundle, HoldsEveryEntryTheWindowsReadAsNonEmptyUtf8)
{
    html_register_resource();
    GResource* bundle = html_get_resource();
    ASSERT_NE(bundle, nullptr);

    const auto names = entry_names();
    EXPECT_EQ(names.size(), 230u);
    for (const auto& name : names) {
        const std::string text = read_resource_text(bundle, html_path(name));
        EXPECT_FALSE(text.empty()) << name;
        // The length is passed explicitly, so the whole text is checked and a zero byte inside it
        // also makes it invalid.
        EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) << name;
    }

    // Nothing else lies in the bundle.
    char** children = g_resource_enumerate_children(bundle, "/net/velmora/html/", G_RESOURCE_LOOKUP_FLAGS_NONE,
                                                    nullptr);
    // The result is a null-terminated array owned by the caller; the names are copied into the set
    // before it is freed.
    ASSERT_NE(children, nullptr);
    std::set<std::string> present;
    for (char** child = children; *child; ++child)
        present.insert(*child);
    g_strfreev(children);
    std::set<std::string> expected;
    for (const auto& name : names)
        expected.insert(name + ".txt");
    // Comparing whole sets catches both directions: an entry that is missing and one that is in
    // the bundle but not in entry_names(). The children come with their ".txt" ending, so it is
    // added to the expected names.
    EXPECT_EQ(present, expected);
}

TEST(TextBundle, HelpTopicsAreTranslated)
{
    html_register_resource();
    GResource* bundle = html_get_resource();
    ASSERT_NE(bundle, nullptr);
    const std::string english = read_resource_text(bundle, html_path("ztinstruction_router_en"));
    const std::string brazilian = read_resource_text(bundle, html_path("ztinstruction_router_pt_br"));
    // Both texts must exist first, as an empty one would also differ from the other and pass for a
    // translation.
    ASSERT_FALSE(english.empty());
    ASSERT_FALSE(brazilian.empty());
    EXPECT_NE(english, brazilian);
}

}  // namespace
