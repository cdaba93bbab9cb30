// The allocator as the program configures it, measured under glibc's own
// malloc (this program is built without the sanitizers, whose allocator
// would stand in for it). Each run does one of two things on a thread of
// its own (an arena of its own), then prints what it measured:
//   step    what an evaluation step at the large modes does: frames of
//           3840x2160 taken and freed, then a pool of 1920x1080 frames; the
//           thread ends and the process trims as after a step. kept_kb: the
//           resident anonymous memory the step left behind, in_use_kb: the
//           allocator's bytes in use then.
//   stream  what a stream does: a 1920x1080 frame taken, written and freed
//           per picture. mapped: of stream_frames, how many the allocator
//           mapped on their own (each such costs a map, the zeroing of its
//           pages and an unmap).
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/memory.h"

namespace {

// RssAnon of /proc/self/status in kB, -1 when unreadable.
long anon_kb()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "RssAnon:", 8) == 0) {
            kb = std::atol(line + 8);
            break;
        }
    std::fclose(f);
    return kb;
}

// A frame the encoder writes whole.
void* frame(size_t bytes)
{
    void* p = std::malloc(bytes);
    if (p)
        std::memset(p, 0x5a, bytes);
    return p;
}

constexpr size_t large_frame = 3840 * 2160 * 3 / 2;
constexpr size_t frame_1080 = 1920 * 1080 * 3 / 2;
constexpr int pool_frames = 6;

bool failed = false;

void* step(void*)
{
    for (int i = 0; i < 2; ++i) {
        void* p = frame(large_frame);
        failed |= p == nullptr;
        std::free(p);
    }
    std::vector<void*> pool;
    for (int i = 0; i < pool_frames; ++i) {
        pool.push_back(frame(frame_1080));
        failed |= pool.back() == nullptr;
    }
    for (void* p : pool)
        std::free(p);
    return nullptr;
}

constexpr int stream_frames = 60;
int stream_mapped = 0;

void* stream(void*)
{
    for (int i = 0; i < stream_frames; ++i) {
        void* p = frame(frame_1080);
        failed |= p == nullptr;
        stream_mapped += mallinfo2().hblks > 0;
        std::free(p);
    }
    return nullptr;
}

bool run_thread(void* (*body)(void*))
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0)
        return false;
    pthread_join(thread, nullptr);
    return !failed;
}

} // namespace

int main(int argc, char** argv)
{
    netplatform_memory_configure();
    const char* what = argc > 1 ? argv[1] : "";
    // "later": the trim is asked of the allocator's own thread, made (by a
    // first ask) before the count starts.
    const bool later = std::strcmp(what, "later") == 0;
    if (std::strcmp(what, "step") == 0 || later) {
        const auto trimmed = [](uint64_t done) {
            for (int i = 0; i < 60000 && netplatform_memory_trims() <= done; ++i)
                usleep(1000);
            return netplatform_memory_trims() > done;
        };
        if (later) {
            netplatform_memory_trim_later();
            if (!trimmed(0))
                return 2;
        }
        const long before = anon_kb();
        if (!run_thread(step))
            return 2;
        const uint64_t done = netplatform_memory_trims();
        if (!later)
            netplatform_memory_trim();
        else
            netplatform_memory_trim_later();
        if (!trimmed(done))
            return 2;
        const long after = anon_kb();
        if (before < 0 || after < 0)
            return 2;
        std::printf("kept_kb=%ld in_use_kb=%zu\n", after - before, netplatform_memory_read().in_use_bytes / 1024);
        return 0;
    }
    if (std::strcmp(what, "stream") == 0) {
        if (!run_thread(stream))
            return 2;
        std::printf("mapped=%d stream_frames=%d\n", stream_mapped, stream_frames);
        return 0;
    }
    std::fprintf(stderr, "usage: memory_probe step|later|stream\n");
    return 2;
}
