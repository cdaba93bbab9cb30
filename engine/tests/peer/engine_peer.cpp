// The engine peer program: one copy of the core in the namespace it was
// started in, driven over stdin and stdout as the application's daemon
// client drives it. Commands:
//   start <service flags> [<node value> [fast]]
//                           host, context, attributes, 0xA001; "started <state> <own identity hex>";
//                           the node value (the announce pace class) is the application's 2 unless
//                           given; 1 after it gives the node the fast timings of the peer program
//   online | offline | stop 0xA002, 0xA003, 0xA000; "<command> <state>"
//   age                     the reliable channels' clock runs ahead (a killed peer times out fast)
//   quit                    full teardown
// Per-peer events come back as lines with the milliseconds since start:
//   event 8100|8101 <ms> <node identity hex>
//   event 8102 <ms> <node identity hex> <field name>
//   event 8103|8104 <ms> <node identity hex> <endpoint hex>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "admission_fixture.h"
#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "peer/clock_ahead.h"
#include "runtime/netcallback.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "services_fixture.h"

namespace {

std::mutex out_lock;
uint64_t started_ms = nettime_mono_ms();

void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* fmt, ...)
{
    std::lock_guard<std::mutex> hold(out_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

unsigned long long since_start() { return nettime_mono_ms() - started_ms; }

int on_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    if ((m->type == 0x8100 || m->type == 0x8101) && m->length >= sizeof(deam_peer_pair)) {
        deam_peer_pair pair;
        std::memcpy(&pair, p, sizeof pair);
        emit("event %X %llu %s", m->type, since_start(), pair.node_identity.hex);
    } else if ((m->type == 0x8103 || m->type == 0x8104) && m->length >= sizeof(p2p_peer_record)) {
        p2p_peer_record r;
        std::memcpy(&r, p, sizeof r);
        emit("event %X %llu %s %s", m->type, since_start(), r.node_id.hex, r.endpoint_id.hex);
    } else if (m->type == 0x8102 && m->length >= sizeof(deam_peer_field)) {
        deam_peer_field f;
        std::memcpy(&f, p, sizeof f);
        emit("event 8102 %llu %s %s", since_start(), f.node_identity.hex, f.name.printable);
    }
    return 0;
}

int32_t state()
{
    deam_context* c = deam_context_current.load();
    return c ? c->state.load() : -1;
}

// Posts a service control command and waits until it was handled.
void command(uint32_t code, const void* payload = nullptr, uint64_t length = 0)
{
    deam_context* c = deam_context_current.load();
    const uint64_t seq = c ? deam_post_command(code, payload, length) : 0;
    if (seq)
        nettopic_wait_delivered(&c->command_topic, seq);
}

void start(uint32_t service_flags, int32_t node_value, bool fast)
{
    if (deam_start() != netresult_ok || deam_context_create() != netresult_ok) {
        emit("started -1");
        return;
    }
    netcallback_spec spec = netcallback_make<nettopic_callback>(on_event, nullptr);
    nettopic_subscribe(&deam_context_current.load()->event_topic, &spec);
    p2p_node_timing presence{};
    presence.peer_deadline_ms = 10000;
    const netstream_node_timing node = admission_fixture::fast_timing();
    deam_set_node_timing(&presence, fast ? &node : nullptr);
    deam_services_config r = services_fixture::record(service_flags);
    r.node_value = node_value;
    r.delivery_roles = 3;  // both delivery services, as the application runs them
    if (services_fixture::refill_attributes(r) != 0) {
        emit("started -1");
        return;
    }
    command(deam_control_start, &r, sizeof r);
    emit("started %d %s", state(), r.node.node_identity.hex);
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::optional<clockahead::Ticker> ticker;
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {};
        unsigned flags = 0;
        int node_value = 2, fast = 0;
        if (std::sscanf(line, "%31s %x %d %d", cmd, &flags, &node_value, &fast) < 1)
            continue;
        const std::string c = cmd;
        if (c == "start") {
            start(flags, node_value, fast != 0);
        } else if (c == "online") {
            command(deam_control_online);
            emit("online %d %llu", state(), since_start());
        } else if (c == "offline") {
            deam_go_offline_sync();
            emit("offline %d", state());
        } else if (c == "stop") {
            deam_stop_services_sync();
            emit("stop %d", state());
        } else if (c == "age") {
            clockahead::offset_ms = 0;
            netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
            ticker.emplace();
            emit("aging");
        } else if (c == "quit") {
            break;
        }
    }
    ticker.reset();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    emit("quit");
    return 0;
}
