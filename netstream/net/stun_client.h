// The STUN client: the classic Binding tests of RFC 3489 against one
// server, from two sockets of its own on one local address, run once in the
// first five seconds. It records the public (mapped) address and port, the
// XOR-MAPPED-ADDRESS as received, and the server's alternate (changed)
// address; nothing else acts on them.
//
//   test  tag   CHANGE-REQUEST  destination                   socket
//   1     0x87  0               the server                    1
//   2     0x97  2 (port)        the server                    2
//   3     0xA7  4 (address)     the server                    2
//   4     0xB7  0               the changed address of test 1 1
//   5     0xC7  0               the mapped address of test 1  1
//
// Tests 1 to 3 go every 250 ms until tests 2 to 5 are answered or 5 s have
// passed; tests 4 and 5 start once test 1 is answered by the server itself
// with a changed address. All addresses and ports are in network order.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/nethost.h"
#include "runtime/netresult.h"

struct netthread;

constexpr unsigned NETSTUN_TESTS = 5;
constexpr uint64_t NETSTUN_REQUEST_SIZE = 28;
constexpr uint64_t NETSTUN_DATAGRAM_MAX = 2048;
constexpr uint64_t NETSTUN_PASS_MS = 250;
constexpr uint64_t NETSTUN_RUN_MS = 5000;
constexpr uint32_t NETSTUN_REQUEST_PENDING = 0x1;

// What the client is made for (network order).
struct netstun_input {
    uint32_t server_address;
    uint16_t server_port;
    uint32_t local_address;
    uint16_t local_port;
};

struct netstun_request {
    std::atomic<uint32_t> flags;          // NETSTUN_REQUEST_PENDING: to be sent, not answered
    netudp_datagram* message;             // the 28-byte request and its destination
    std::atomic<uint32_t> address;        // destination, published before the pending flag
    std::atomic<uint16_t> port;
};

struct netstun_client {
    std::atomic<int32_t> outstanding;     // tests 2 to 5 not answered yet
    std::atomic<int32_t> running;         // 1 while the client lives
    netthread* request_thread;
    netthread* receive_thread;
    std::atomic<uint32_t> changed_address; // CHANGED-ADDRESS of test 1
    std::atomic<uint16_t> changed_port;
    std::atomic<uint32_t> mapped_address;  // MAPPED-ADDRESS of test 1
    std::atomic<uint16_t> mapped_port;
    std::atomic<uint32_t> xor_address;     // XOR-MAPPED-ADDRESS of test 1, as received
    std::atomic<uint16_t> xor_port;
    netstream_udp_socket* socket[2];
    netstun_input input;
    netstun_request requests[NETSTUN_TESTS];
    uint64_t run_ms;                      // how long tests are sent (NETSTUN_RUN_MS)
};

// Makes the client: the five requests, both sockets bound to the local
// address (ephemeral ports), the receive thread, then the request thread.
// Null when any of it fails (nothing is left).
netstun_client* netstun_client_create(const netstun_input* input);
// Stops both threads, closes the sockets, frees everything, clears *slot.
void netstun_client_destroy(netstun_client** slot);

// Reads one response and records what it answers.
//   netresult_ok           taken (or a repeat of an answered test: nothing changes)
//   netresult_bad_argument not 20 to 2048 bytes, a length field that does
//                          not match, an attribute past the end or an
//                          address attribute under 8 bytes, an unknown tag
int32_t netstun_parse_response(netstun_client* client, const uint8_t* data, uint64_t length);

// Fills a request: Binding Request, length 8, transaction id (tag, then 15
// random bytes), CHANGE-REQUEST with the value. out holds 28 bytes.
void netstun_request_fill(uint8_t* out, uint8_t tag, uint32_t change);
