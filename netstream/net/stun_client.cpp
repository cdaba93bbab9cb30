/*
 * Two threads work on one client record. The request thread sends every test whose pending flag is
 * set, pass after pass, and the receive thread hands datagrams to the parser, which clears the
 * flag and so ends the resends. The parser also arms tests 4 and 5 from the answer to test 1, so
 * their destinations cross threads through atomics. Once the request thread runs, it alone writes
 * the request buffers. Teardown has to stop both threads before sockets and buffers go.
 */
#include "net/stun_client.h"

#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "runtime/nettime.h"

namespace {

// Byte 4 of a message, the first of its transaction id. The parser finds the test by it alone, so
// the values must differ from each other.
constexpr uint8_t TAGS[NETSTUN_TESTS] = {0x87, 0x97, 0xA7, 0xB7, 0xC7};
constexpr uint32_t CHANGES[NETSTUN_TESTS] = {0, 2, 4, 0, 0};
constexpr unsigned SOCKETS[NETSTUN_TESTS] = {0, 1, 1, 0, 0};

constexpr uint16_t ATTR_MAPPED = 0x0001;
constexpr uint16_t ATTR_SOURCE = 0x0004;
constexpr uint16_t ATTR_CHANGED = 0x0005;
constexpr uint16_t ATTR_XOR_MAPPED = 0x8020;
constexpr uint64_t HEADER = 20;
constexpr uint64_t ADDRESS_ATTR = 8;

// Draws 8 bytes at a time and cuts the last draw short: n = 15 takes 8 bytes, then 7.
void random_fill(uint8_t* out, unsigned n)
{
    for (unsigned i = 0; i < n; i += 8) {
        const uint64_t r = netrand_u64();
        std::memcpy(out + i, &r, n - i < 8 ? n - i : 8);
    }
}

uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Stays unset and all zero when the attribute is absent or not IPv4.
struct address_attr {
    bool set = false;
    uint32_t address = 0;   // as received (network order)
    uint16_t port = 0;
};

// The flag is raised last, so a request thread that sees it pending also reads the new
// destination.
void address_test(netstun_request& r, uint32_t address, uint16_t port)
{
    r.address.store(address);
    r.port.store(port);
    r.flags.fetch_or(NETSTUN_REQUEST_PENDING);
}

uint32_t request_thread(void* context[2])
{
    auto* c = static_cast<netstun_client*>(context[0]);
    const uint64_t start = nettime_mono_ms();
    for (;;) {
        // The pause runs from the pass's start by the clock: counted in
        // sleeps, it would stretch with every late wake on a busy machine.
        const uint64_t next_pass = nettime_mono_ms() + NETSTUN_PASS_MS;
        for (unsigned t = 0; t < NETSTUN_TESTS && c->running.load(); ++t) {
            netstun_request& r = c->requests[t];
            if (!(r.flags.load() & NETSTUN_REQUEST_PENDING))
                continue;
            // The destination is copied anew on each pass, because tests 4 and 5 get theirs from
            // the receive thread while this loop runs.
            netudp_datagram* m = r.message;
            m->address = r.address.load();
            m->port = r.port.load();
            m->sent = 0;
            m->length = NETSTUN_REQUEST_SIZE;
            netudp_exchange(c->socket[SOCKETS[t]], m, nullptr, 0);
            // Renews the 15 random bytes for the next send but leaves the tag at byte 4, so a late
            // answer to an earlier send still finds its test.
            random_fill(netudp_datagram_data(m) + 5, 15);
        }
        // Test 1 is not counted here. Without a changed address tests 4 and 5 never start, the
        // count stays at 2 or more, and the time limit ends the loop.
        if (c->outstanding.load() <= 0)
            break;
        // Short naps let a cleared running flag end the pause within about 10 ms, not a whole
        // pass.
        while (c->running.load() && nettime_mono_ms() < next_pass)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!c->running.load() || nettime_mono_ms() - start > c->run_ms)
            break;
    }
    return 0;
}

// Runs until the client is destroyed, so answers that arrive after the last request are still
// taken.
uint32_t receive_thread(void* context[2])
{
    auto* c = static_cast<netstun_client*>(context[0]);
    uint8_t buffer[NETSTUN_DATAGRAM_MAX];
    while (c->running.load())
        for (netstream_udp_socket* s : c->socket) {
            uint32_t address = 0;
            uint16_t port = 0;
            uint64_t length = sizeof buffer;
            if (netudp_receive(s, &address, &port, buffer, &length) == netresult_ok && length)
                netstun_parse_response(c, buffer, length);
        }
    return 0;
}

} // namespace

// Big-endian layout: type at 0, length at 2, transaction id at 4 to 19, one attribute at 20 with
// its 4-byte value at 24. The length field leaves out the 20-byte header: 8 + 20 = 28.
void netstun_request_fill(uint8_t* out, uint8_t tag, uint32_t change)
{
    put16(out, 0x0001);
    put16(out + 2, 8);
    out[4] = tag;
    random_fill(out + 5, 15);
    put16(out + 20, 0x0003);
    put16(out + 22, 4);
    put16(out + 24, static_cast<uint16_t>(change >> 16));
    put16(out + 26, static_cast<uint16_t>(change));
}

int32_t netstun_parse_response(netstun_client* c, const uint8_t* data, uint64_t length)
{
    if (!c || !data || length < HEADER || length > NETSTUN_DATAGRAM_MAX || be16(data + 2) + HEADER != length)
        return netresult_bad_argument;
    address_attr mapped, source, changed, xored;
    for (uint64_t at = HEADER; at < length;) {
        if (length - at < 4)
            return netresult_bad_argument;
        const uint16_t type = be16(data + at);
        const uint16_t size = be16(data + at + 2);
        // Keeps the value inside the datagram and at no greater than length, so the subtractions
        // cannot wrap. With length 32 and at 20, size may be at most 8.
        if (size > length - at - 4)
            return netresult_bad_argument;
        address_attr* into = type == ATTR_MAPPED    ? &mapped
                             : type == ATTR_SOURCE  ? &source
                             : type == ATTR_CHANGED ? &changed
                             : type == ATTR_XOR_MAPPED ? &xored
                                                       : nullptr;
        if (into) {
            if (size < ADDRESS_ATTR)
                return netresult_bad_argument;
            const uint8_t* v = data + at + 4;
            // Family 1 is IPv4. Port and address are copied as raw bytes, which keeps them in
            // network order and directly comparable with the input.
            if (v[1] == 1) {
                into->set = true;
                std::memcpy(&into->port, v + 2, 2);
                std::memcpy(&into->address, v + 4, 4);
            }
        }
        at += 4 + size;
    }
    // Looked up only after every attribute has parsed, so a malformed datagram clears no pending
    // flag.
    unsigned test = NETSTUN_TESTS;
    for (unsigned t = 0; t < NETSTUN_TESTS; ++t)
        if (data[4] == TAGS[t])
            test = t;
    if (test == NETSTUN_TESTS)
        return netresult_bad_argument;
    netstun_request& r = c->requests[test];
    // Every transmission of a test carries its tag, so an answer counts once:
    // whoever clears the pending flag applies it.
    if (!(r.flags.fetch_and(~NETSTUN_REQUEST_PENDING) & NETSTUN_REQUEST_PENDING))
        return netresult_ok;
    if (test != 0) {
        c->outstanding.fetch_sub(1);
        return netresult_ok;
    }
    if (!source.set || source.address != c->input.server_address || source.port != c->input.server_port)
        return netresult_ok;
    // The mapped address goes last: whoever sees it sees the whole answer.
    c->mapped_port.store(mapped.port);
    c->xor_address.store(xored.address);
    c->xor_port.store(xored.port);
    const bool changes = changed.address || changed.port;
    if (changes) {
        c->changed_address.store(changed.address);
        c->changed_port.store(changed.port);
    }
    c->mapped_address.store(mapped.address);
    if (changes) {
        address_test(c->requests[3], changed.address, changed.port);
        address_test(c->requests[4], mapped.address, mapped.port);
    }
    return netresult_ok;
}

netstun_client* netstun_client_create(const netstun_input* input)
{
    if (!input)
        return nullptr;
    auto* c = new (std::nothrow) netstun_client{};
    if (!c)
        return nullptr;
    c->input = *input;
    c->run_ms = NETSTUN_RUN_MS;
    c->running.store(1);
    // Tests 2 to 5.
    c->outstanding.store(4);
    bool ok = true;
    for (unsigned t = 0; t < NETSTUN_TESTS && ok; ++t) {
        netstun_request& r = c->requests[t];
        ok = netudp_datagram_create(&r.message, NETSTUN_DATAGRAM_MAX) == netresult_ok;
        if (!ok)
            break;
        netstun_request_fill(netudp_datagram_data(r.message), TAGS[t], CHANGES[t]);
        // Tests 4 and 5 stay unarmed until test 1 supplies their destinations.
        if (t < 3)
            address_test(r, input->server_address, input->server_port);
    }
    for (netstream_udp_socket*& s : c->socket)
        ok = ok && netudp_socket_open(&s, input->local_address, 0, 0) == netresult_ok;
    // Receiving starts first, so a reader is there before the first request leaves.
    ok = ok && netthread_start(&c->receive_thread, receive_thread, c, nullptr) == netresult_ok;
    ok = ok && netthread_start(&c->request_thread, request_thread, c, nullptr) == netresult_ok;
    // Destroy clears c through its slot, so the return below yields null.
    if (!ok)
        netstun_client_destroy(&c);
    return c;
}

void netstun_client_destroy(netstun_client** slot)
{
    if (!slot || !*slot)
        return;
    netstun_client* c = *slot;
    *slot = nullptr;
    // Both loops watch this flag, so it must drop before the joins.
    c->running.store(0);
    const int32_t requests = netthread_join(&c->request_thread);
    const int32_t receives = netthread_join(&c->receive_thread);
    // A thread that did not end in time still uses the record: leave it.
    if (requests == netresult_busy || receives == netresult_busy)
        return;
    for (netstream_udp_socket*& s : c->socket)
        netudp_socket_close(&s);
    for (netstun_request& r : c->requests)
        netudp_datagram_destroy(&r.message);
    delete c;
}
