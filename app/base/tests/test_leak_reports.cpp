// LeakSanitizer, with the options and suppressions `make test` gives it,
// forgives the libraries' deliberate drops in a program that runs GTK and
// GStreamer, and still reports every leak of our own, in that program and
// in a plain one.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "../../../vararevidiz/tests/own_servers.h"

namespace {

#ifdef LSAN_PROBE
struct ProbeRun {
    int status = -1;
    std::string output;
};

constexpr int LEAK_EXIT = 23;

ProbeRun run_probe(const std::string& args)
{
    const std::string command = std::string("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1 "
                                            "LSAN_OPTIONS=exitcode=") +
                                std::to_string(LEAK_EXIT) + ":suppressions=" VELMORA_SOURCE_DIR "/tools/lsan.supp "
                                "NO_AT_BRIDGE=1 " LSAN_PROBE " " + args + " 2>&1";
    ProbeRun run;
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        run.output.append(buffer, n);
    run.status = pclose(out);
    return run;
}
#endif

TEST(LeakReports, OurLeaksAreReportedAndTheLibrariesDropsForgiven)
{
#ifndef LSAN_PROBE
    GTEST_SKIP() << "LeakSanitizer is only in the sanitized build";
#else
    mmfw_test::xvfb_server display("800x600x24");
    ASSERT_TRUE(display.start()) << display.missing;
    struct Case {
        const char* args;
        bool leaks;
    };
    for (const Case& c : {Case{"plain", false}, Case{"plain plant", true}, Case{"libraries", false},
                          Case{"libraries plant", true}}) {
        SCOPED_TRACE(c.args);
        const ProbeRun run = run_probe(c.args);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
        if (!c.leaks) {
            EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
            EXPECT_EQ(run.output.find("LeakSanitizer"), std::string::npos) << run.output;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(run.status), LEAK_EXIT) << run.output;
        for (const char* planted : {"Direct leak of 77 byte(s) in 1 object(s)", "Direct leak of 55 byte(s) in 1 object(s)",
                                    "Direct leak of 15 byte(s) in 1 object(s)"})
            EXPECT_NE(run.output.find(planted), std::string::npos) << planted << "\n" << run.output;
        // Nothing else: the libraries' own drops stay forgiven beside ours.
        EXPECT_NE(run.output.find("SUMMARY: AddressSanitizer: 147 byte(s) leaked in 3 allocation(s)."),
                  std::string::npos)
            << run.output;
    }
#endif
}

} // namespace
