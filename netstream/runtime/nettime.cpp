#include "runtime/nettime.h"

#include <atomic>
#include <cinttypes>
#include <cstring>

#include "platform/platform.h"

namespace {

// The per-thread generator: a 32-bit linear congruential state, 15 bits out.
struct thread_rand {
    uint32_t state = 0;
    bool seeded = false;
};
thread_local thread_rand rand_state;

std::atomic<uint64_t> seq_counter{0};
std::atomic<uint64_t> seq_base{0};
// The last number handed out: a thread that read the counter before another
// but the clock after it would otherwise get the same sum.
std::atomic<uint64_t> seq_last{0};

} // namespace

void netrand_seed(uint32_t seed)
{
    rand_state.state = seed;
    rand_state.seeded = true;
}

int netrand15()
{
    if (!rand_state.seeded) {
        // A thread the core did not start: seed from time and the thread's
        // own id so that two such threads do not draw the same numbers.
        netrand_seed(static_cast<uint32_t>(nettime_wall_us()) ^
                     static_cast<uint32_t>(netplatform_thread_id() * 2654435761u));
    }
    rand_state.state = rand_state.state * 214013u + 2531011u;
    return static_cast<int>((rand_state.state >> 16) & 0x7FFF);
}

uint64_t netrand_u64()
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | static_cast<uint64_t>(netrand15() & 0xFF);
    return v;
}

void netbackoff_sleep()
{
    int r = 0;
    for (int i = 0; i < 4; ++i)
        r = netrand15();
    netplatform_sleep_ms(5u + static_cast<unsigned>(r & 15));
}

int64_t netbackoff_task_delay_ms()
{
    return 5 + static_cast<int64_t>(netrand_u64() & 15);
}

const char* const netseq_prefixes[8] = {"ssn.seq.", "ops.seq.", "hst.seq.", "msg.seq.",
                                        "ftr.seq.", "bnd.seq.", "uin.seq.", "grl.seq."};

void netseq_init()
{
    seq_counter.store(0);
    seq_last.store(0);
    seq_base.store(netrand_u64() & 0xFFFFFFFFu);
}

void netseq_term()
{
    seq_counter.store(0);
}

uint64_t netseq_next()
{
    uint64_t counter = seq_counter.fetch_add(1);
    uint64_t candidate = counter + nettime_mono_ns() / 1000000u + seq_base.load() + 1;
    uint64_t prev = seq_last.load();
    uint64_t next;
    do {
        next = candidate > prev ? candidate : prev + 1;
    } while (!seq_last.compare_exchange_weak(prev, next));
    return next;
}

netxid* netseq_name(netxid* out, const char* prefix, uint64_t number)
{
    return netxid_format(out, "%s%016" PRIx64, prefix ? prefix : "", number);
}

int netseq_parse(uint64_t* out, const netxid* name)
{
    if (!out || !name)
        return -1;
    for (const char* prefix : netseq_prefixes) {
        if (std::memcmp(name->raw, prefix, 8) == 0)
            return netxid_parse_hex_field(out, name->raw, 8, 24);
    }
    return -1;
}
