#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

// Runs the probe (tests/memory_probe/) with one argument and reads its
// name=value figures; empty when it failed.
std::map<std::string, long> probe(const std::string& what)
{
    std::map<std::string, long> out;
    FILE* p = popen((std::string(MEMORY_PROBE_PATH) + " " + what).c_str(), "r");
    if (!p)
        return out;
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p))
        text += buffer;
    const int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    std::istringstream words(text);
    std::string word;
    while (words >> word)
        if (const size_t eq = word.find('='); eq != std::string::npos)
            out[word.substr(0, eq)] = std::atol(word.c_str() + eq + 1);
    return out;
}

} // namespace

// An ended evaluation step's thread freed 6 frames of 1920x1080 after two
// of 3840x2160 (18 MB at once in its arena): after the trim the process is
// within a few pages of where it was. Left to glibc's growing thresholds,
// the large frames raised the trim threshold to 24 MB, and the 18 MB at the
// top of the thread's arena stayed resident, which the trim does not reach.
TEST(memory, an_ended_step_leaves_nothing_resident_in_its_arena)
{
    const auto figures = probe("step");
    ASSERT_TRUE(figures.count("kept_kb")) << "the probe failed";
    EXPECT_LT(figures.at("kept_kb"), 2048) << "of the step's 18 MB";
    EXPECT_LT(figures.at("in_use_kb"), 2048);
}

// The cost side: a stream's 1920x1080 frames, taken and freed per picture,
// come from the arena again and again; none is mapped on its own (a map,
// the zeroing of 3 MB and an unmap per picture).
TEST(memory, frames_of_a_stream_are_not_mapped_per_picture)
{
    const auto figures = probe("stream");
    ASSERT_TRUE(figures.count("mapped")) << "the probe failed";
    EXPECT_GT(figures.at("stream_frames"), 0);
    EXPECT_EQ(figures.at("mapped"), 0) << "of " << figures.at("stream_frames") << " frames";
}
