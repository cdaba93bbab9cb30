#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

void netplatform_memory_configure()
{
    mallopt(M_ARENA_MAX, NETPLATFORM_ARENAS_MAX);
    // Either setting turns off glibc's growing of both.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(NETPLATFORM_MMAP_THRESHOLD));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(NETPLATFORM_TRIM_THRESHOLD));
}

namespace {

std::atomic<uint64_t> trims{0};
std::atomic<void (*)()> trim_hook{nullptr};
// Set when the trimming thread has been ended at exit: later asks are
// dropped (a plain atomic, so it outlives every object with a destructor).
std::atomic<bool> trimmer_ended{false};

void trim_now()
{
    if (void (*hook)() = trim_hook.load())
        hook();
    else
        malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
}

// The thread that trims for netplatform_memory_trim_later: it sleeps until
// asked, then trims once for every ask that came before it began.
class Trimmer {
public:
    void ask()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (ending_)
                return;
            asked_ = true;
            if (!thread_.joinable())
                thread_ = std::thread([this] { run(); });
        }
        wake_.notify_one();
    }

    ~Trimmer()
    {
        trimmer_ended.store(true);
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [this] { return asked_ || ending_; });
            if (ending_)
                return;
            asked_ = false;
            hold.unlock();
            trim_now();
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool ending_ = false;
    std::thread thread_;
};

} // namespace

void netplatform_memory_trim()
{
    trim_now();
}

void netplatform_memory_trim_later()
{
    if (trimmer_ended.load())
        return;
    static Trimmer trimmer;
    trimmer.ask();
}

uint64_t netplatform_memory_trims()
{
    return trims.load(std::memory_order_relaxed);
}

void netplatform_memory_set_trim(void (*trim)())
{
    trim_hook.store(trim);
}

netplatform_memory_state netplatform_memory_read()
{
    netplatform_memory_state out{};
    char* text = nullptr;
    size_t size = 0;
    if (FILE* f = open_memstream(&text, &size)) {
        malloc_info(0, f);
        std::fclose(f);
        for (const char* at = text; at && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
            ++out.arenas;
        std::free(text);
    }
    const struct mallinfo2 m = mallinfo2();
    out.held_bytes = m.arena + m.hblkhd;
    out.in_use_bytes = m.uordblks + m.hblkhd;
    return out;
}
