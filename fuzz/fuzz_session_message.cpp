// links: netstream
// Session control messages: any channel-0 bytes an admitted peer may send go
// through a decoder like a session's (the same limit) into the message
// dispatcher of a live core session, with an acceptor registered. Nothing
// may crash or read past a message; a refused message ends the input (the
// session would go); the session is then deleted and collected, so no
// stream or channel outlives its input.
//
// Input: byte 0 bit 0: session key mode 2 (else 1); bit 1: the peer drew
// the session key (peer-keys flag 1); bit 2: the core's node id is its
// instance id, as in the program, so that a node id (code 2) must name the
// session's instance ("fuzz.instance"). The rest is the channel-0 byte
// stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/session_message.h"
#include "netcrypto/crypto.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "net/stream_session.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettlv.h"

namespace {

std::atomic<uint64_t> accepted{0};

int32_t acceptor(void* request, void* result)
{
    auto* q = static_cast<netstream_accept_request*>(request);
    auto* a = static_cast<netstream_accept_result*>(result);
    if (netxid_is_empty(q->name.raw) && q->type[0] == 0)
        return 0;
    a->send_buffer = 1 << 16;
    a->receive_buffer = 1 << 16;
    a->max_frame_rate = {30, 1};
    a->bit_rate = 1000000;
    accepted++;
    return 1;
}

void teardown()
{
    netstream_core_destroy_wait();
    netruntime_term();
}

bool setup()
{
    // OpenSSL's own clean-up goes to atexit before ours, so that it runs
    // after the core's threads (with their per-thread generator state) are
    // gone: the generator is used once first.
    uint8_t warm[16];
    netcrypto_random_bytes(warm, sizeof warm);
    if (netruntime_init(0) != 0)
        return false;
    netstream_node_config c{};
    c.adapter_index = -1;
    c.core_key_mode = 2;
    c.node_id.raw[0] = 0xF0;
    netxid_normalize(&c.node_id);
    if (netstream_core_create(&c) != netresult_ok)
        return false;
    netstream_listener l{acceptor, {}};
    if (netstream_add_stream_acceptor(&l) == 0)
        return false;
    std::atexit(teardown);
    return true;
}

struct feed_state {
    netstream_core* core;
    netstream_session* session;
    bool refused;
};

int32_t sink(const nettlv_message* m, void* ctx)
{
    auto* f = static_cast<feed_state*>(ctx);
    if (f->refused)
        return -1;
    if (netstream_on_session_message(f->core, f->session, m->payload, m->length) < 0) {
        f->refused = true;
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        std::abort();
    if (size < 1)
        return 0;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        std::abort();
    // No session lives between inputs: nothing reads the identity meanwhile.
    core->config.instance_id = (data[0] & 4) ? core->config.node_id : netxid{};
    netxid local{}, peer{}, instance{};
    netxid_from_str(&local, "fuzz.local");
    netxid_from_str(&peer, "fuzz.peer");
    netxid_from_str(&instance, "fuzz.instance");
    netstream_key_block key{};
    key.key_mode = (data[0] & 1) ? 2 : 1;
    key.key_length = key.key_mode == 2 ? 32 : 16;
    std::memset(key.key, 0x6B, key.key_length);
    const uint8_t tag[6] = {};
    nettable_item* item = nullptr;
    const int32_t opened = netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key,
                                                         (data[0] & 2) ? 1 : 0, &item);
    if (opened == netresult_ok) {
        feed_state f{core, netstream_session_of(item), false};
        nettlv_decoder_desc d{};
        d.message_limit = NETSTREAM_SESSION_MESSAGE_MAX;
        d.sink = sink;
        d.sink_context = &f;
        nettlv_decoder* dec = nettlv_decoder_create(&d);
        if (!dec)
            std::abort();
        nettlv_decode_stream(dec, &peer, 0, 0, data + 1, size - 1);
        nettlv_decoder_destroy(&dec);
        nettable_release_reader(core->sessions);
        netstream_session_delete(core, f.session);
    } else if (item) {
        nettable_release_reader(core->sessions);
    }
    // The session goes before the next input, with its streams and channels.
    while (nettable_collect(core->sessions) || nettable_count(core->sessions) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    netstream_core_release(core);
    return 0;
}
