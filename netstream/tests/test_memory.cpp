#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/memory.h"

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

// A trim that waits while the test holds it, and tells on which thread and
// how often it ran.
namespace held_trim {
std::mutex lock;
std::condition_variable change;
bool held = false;
int runs = 0;
std::thread::id thread;

void trim()
{
    std::unique_lock<std::mutex> hold(lock);
    ++runs;
    thread = std::this_thread::get_id();
    change.notify_all();
    change.wait(hold, [] { return !held; });
}

template <typename Condition> bool wait(Condition condition)
{
    std::unique_lock<std::mutex> hold(lock);
    return change.wait_for(hold, std::chrono::seconds(60), condition);
}
} // namespace held_trim

bool trims_reach(uint64_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (netplatform_memory_trims() < n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace

// A binding's end and the node's maintenance pass ask for a trim and go on
// while it runs on the allocator's own thread; an ask that comes while a
// trim runs is not lost in it: what was freed before the ask is given back
// by a trim that begins after it.
TEST(memory, an_asked_trim_runs_apart_and_an_ask_during_it_gets_one_more)
{
    const uint64_t before = netplatform_memory_trims();
    {
        std::lock_guard<std::mutex> hold(held_trim::lock);
        held_trim::held = true;
        held_trim::runs = 0;
    }
    netplatform_memory_set_trim(held_trim::trim);
    netplatform_memory_trim_later();
    ASSERT_TRUE(held_trim::wait([] { return held_trim::runs == 1; })) << "no trim began";
    EXPECT_NE(held_trim::thread, std::this_thread::get_id());
    netplatform_memory_trim_later();
    {
        std::lock_guard<std::mutex> hold(held_trim::lock);
        held_trim::held = false;
    }
    held_trim::change.notify_all();
    EXPECT_TRUE(trims_reach(before + 2)) << "the ask made during the trim was lost";
    netplatform_memory_set_trim(nullptr);
    std::lock_guard<std::mutex> hold(held_trim::lock);
    EXPECT_EQ(held_trim::runs, 2);
}

// An ended evaluation step's thread freed 6 frames of 1920x1080 after two
// of 3840x2160 (18 MB at once in its arena): after the trim the process is
// within a few pages of where it was, whether the trim ran on the caller or
// was asked of the allocator's own thread. Left to glibc's growing
// thresholds, the large frames raised the trim threshold to 24 MB, and the
// 18 MB at the top of the thread's arena stayed resident, which the trim
// does not reach.
TEST(memory, an_ended_step_leaves_nothing_resident_in_its_arena)
{
    for (const char* how : {"step", "later"}) {
        SCOPED_TRACE(how);
        const auto figures = probe(how);
        ASSERT_TRUE(figures.count("kept_kb")) << "the probe failed";
        EXPECT_LT(figures.at("kept_kb"), 2048) << "of the step's 18 MB";
        EXPECT_LT(figures.at("in_use_kb"), 2048);
    }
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
