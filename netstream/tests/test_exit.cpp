#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

// A thread that drew a segment nonce and ends only while the process exits,
// after OpenSSL's clean-up would have run (tests/exit_probe/): the probe
// exits 0 and its leak check at exit (the suite's builds carry one) names
// nothing. Before, OpenSSL cleaned up at exit and the thread's random
// generator was reported lost, as it was now and then in the engine's peer
// programs, whose GStreamer threads send frames and end late.
TEST(ProcessExit, AThreadThatEndsDuringTheExitKeepsNothingOfOpenSSL)
{
    FILE* p = popen((std::string(EXIT_PROBE_PATH) + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p))
        text += buffer;
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
    EXPECT_EQ(text.find("drawn"), 0u) << text;
    EXPECT_EQ(text.find("LeakSanitizer"), std::string::npos) << text;
}
