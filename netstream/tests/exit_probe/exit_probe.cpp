// A thread that drew a segment nonce and ends only while the process exits,
// after every exit handler registered after ours has run: OpenSSL's own
// clean-up, when it has one, runs before this thread ends. The leak check
// at exit (the tests are built with it) must find nothing of the thread's.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/segment.h"

namespace {

std::mutex lock;
std::condition_variable changed;
bool drawn = false;
bool nonce_ok = false;
bool released = false;
std::thread worker;

void release_and_join()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
    }
    changed.notify_all();
    worker.join();
}

} // namespace

int main()
{
    std::atexit(release_and_join);
    worker = std::thread([] {
        uint16_t nonce = 0;
        const bool ok = netstream_segment_nonce(&nonce) == 0;
        std::unique_lock<std::mutex> hold(lock);
        drawn = true;
        nonce_ok = ok;
        changed.notify_all();
        changed.wait(hold, [] { return released; });
    });
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [] { return drawn; });
    std::puts(nonce_ok ? "drawn" : "no nonce");
    return nonce_ok ? 0 : 1;
}
