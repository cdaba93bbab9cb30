#include "net/flow_pacer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/nethost.h"
#include "runtime/nettime.h"

namespace {

struct pacer_entry {
    flow_pacer_member* member;
    uint64_t due_ns;
};

struct flow_pacer {
    std::mutex life;                  // starting and stopping the thread
    uint32_t users;                   // under life
    netthread* thread;                // under life

    std::mutex lock;                  // the rest
    std::condition_variable changed;  // a message was added, or stop
    std::condition_variable round_done;
    std::vector<pacer_entry> waiting; // messages in progress and when their next group is due
    std::vector<pacer_entry> round;   // the groups being sent now
    bool stop;
};

flow_pacer& pacer()
{
    static flow_pacer* shared = new flow_pacer();  // never freed: channels may go during exit
    return *shared;
}

// Sends one group of each member of the round; the members whose message
// goes on get the time of their next group, the others none.
void pacer_serve(std::vector<pacer_entry>* served)
{
    for (pacer_entry& e : *served)
        if (!e.member->step(e.member, &e.due_ns))
            e.member = nullptr;
}

uint32_t pacer_thread(void*[2])
{
    flow_pacer& z = pacer();
    // A precise sleep lowers the thread's timer slack to 1 ns, which its
    // timed waits then keep: a group is not late by the default 50 us.
    netsleep* sleeper = netsleep_create();
    netsleep_wait(sleeper, 1000);
    netsleep_destroy(&sleeper);
    std::vector<pacer_entry> served;
    std::unique_lock<std::mutex> g(z.lock);
    while (!z.stop) {
        const uint64_t now = nettime_mono_ns();
        uint64_t earliest = UINT64_MAX;
        size_t kept = 0;
        for (const pacer_entry& e : z.waiting) {
            if (e.due_ns <= now)
                z.round.push_back(e);
            else {
                earliest = std::min(earliest, e.due_ns);
                z.waiting[kept++] = e;
            }
        }
        z.waiting.resize(kept);
        if (z.round.empty()) {
            if (earliest == UINT64_MAX)
                z.changed.wait(g);
            else
                z.changed.wait_for(g, std::chrono::nanoseconds(earliest - now));
            continue;
        }
        std::sort(z.round.begin(), z.round.end(),
                  [](const pacer_entry& a, const pacer_entry& b) { return a.due_ns < b.due_ns; });
        served = z.round;
        g.unlock();
        pacer_serve(&served);
        g.lock();
        for (const pacer_entry& e : served)
            if (e.member && !e.member->cancelled)
                z.waiting.push_back(e);
        z.round.clear();
        z.round_done.notify_all();
    }
    return 0;
}

} // namespace

bool flow_pacer_join()
{
    flow_pacer& z = pacer();
    std::lock_guard<std::mutex> guard(z.life);
    if (z.users == 0) {
        {
            std::lock_guard<std::mutex> g(z.lock);
            z.stop = false;
        }
        if (netthread_start(&z.thread, pacer_thread, nullptr, nullptr) != netresult_ok) {
            z.thread = nullptr;
            return false;
        }
    }
    ++z.users;
    return true;
}

void flow_pacer_leave(flow_pacer_member* member)
{
    flow_pacer& z = pacer();
    {
        std::unique_lock<std::mutex> g(z.lock);
        member->cancelled = true;
        z.waiting.erase(std::remove_if(z.waiting.begin(), z.waiting.end(),
                                       [&](const pacer_entry& e) { return e.member == member; }),
                        z.waiting.end());
        z.round_done.wait(g, [&] {
            return std::none_of(z.round.begin(), z.round.end(), [&](const pacer_entry& e) { return e.member == member; });
        });
    }
    std::lock_guard<std::mutex> guard(z.life);
    if (--z.users > 0)
        return;
    {
        std::lock_guard<std::mutex> g(z.lock);
        z.stop = true;
        z.changed.notify_all();
    }
    netthread_join(&z.thread);
}

void flow_pacer_add(flow_pacer_member* member, uint64_t due_ns)
{
    flow_pacer& z = pacer();
    std::lock_guard<std::mutex> guard(z.lock);
    z.waiting.push_back({member, due_ns});
    z.changed.notify_one();
}
