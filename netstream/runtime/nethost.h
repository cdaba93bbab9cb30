// Host and UDP utilities shared by the network layer, the codec catalogue and
// the session engine: the processor class, the IPv4 adapter list, closing a
// UDP socket, waiting for and receiving one datagram, one send/receive step
// with a time limit in nanoseconds, and the precise sleeper used for pacing.
//
// Nothing here keeps state between calls; every operating-system call goes
// through netstream/platform/ (adapters.h, udp.h, sleep.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"

// ---------------------------------------------------------------------------
// Processor class

// The class of n processors: 0 for 0..3, 1 for 4..7, 2 for 8..15, 3 for
// 16..31, 4 for 32..63, 5 for 64..127, 6 for 128..255, 7 for 256 and more.
int nethost_cpu_class_of(unsigned n);

// The class of the processors online on this machine.
int nethost_cpu_class();

// ---------------------------------------------------------------------------
// IPv4 adapters

// Adapter flags.
constexpr uint32_t NETHOST_ADAPTER_HAS_ADDRESS = 0x0D; // an IPv4 address other than 0
constexpr uint32_t NETHOST_ADAPTER_HAS_HWADDR = 0x02;  // a hardware address other than 0
constexpr uint32_t NETHOST_ADAPTER_LOOPBACK = 0x20;    // software loopback
constexpr uint32_t NETHOST_ADAPTER_LAN = 0x40;         // Ethernet, token ring, FDDI, loopback, 802.11
constexpr uint32_t NETHOST_ADAPTER_PPP = 0x80;         // PPP

// Interface types as the adapter flags know them (IANA ifType numbers).
constexpr uint32_t NETHOST_IFTYPE_OTHER = 1;
constexpr uint32_t NETHOST_IFTYPE_ETHERNET = 6;
constexpr uint32_t NETHOST_IFTYPE_TOKEN_RING = 9;
constexpr uint32_t NETHOST_IFTYPE_FDDI = 15;
constexpr uint32_t NETHOST_IFTYPE_PPP = 23;
constexpr uint32_t NETHOST_IFTYPE_LOOPBACK = 24;
constexpr uint32_t NETHOST_IFTYPE_IEEE80211 = 71;

constexpr size_t NETHOST_ADAPTER_ID_SIZE = 64;
constexpr size_t NETHOST_ADAPTER_DESCRIPTION_SIZE = 64;

// One IPv4 adapter. The record is copied whole into the node configuration
// and into interface events, so its 200-byte layout is fixed (packed; the
// offsets are checked below). Integers in host order unless noted. mask and
// broadcast are not naturally aligned: read them by value, never through a
// pointer or reference to the member.
#pragma pack(push, 1)
struct nethost_adapter {
    nethost_adapter* next;   // next record of the list; nullptr at the end and in copies
    uint32_t flags;          // NETHOST_ADAPTER_* bits
    uint32_t address;        // IPv4 address, network order; 0 when the adapter has none
    uint16_t port;           // network order; 0 as listed
    uint32_t mask;           // IPv4 subnet mask, network order
    uint16_t mask_port;      // 0
    uint32_t broadcast;      // address | ~mask, network order
    uint8_t reserved[38];    // zero as listed; the transport keeps its own values here
    uint8_t hwaddr[6];       // hardware (MAC) address
    char id[NETHOST_ADAPTER_ID_SIZE];                   // 32 upper-case hex digits, NUL-terminated
    char description[NETHOST_ADAPTER_DESCRIPTION_SIZE]; // at most 63 characters, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(nethost_adapter) == 200, "nethost_adapter is 200 bytes");
static_assert(offsetof(nethost_adapter, flags) == 8);
static_assert(offsetof(nethost_adapter, address) == 12);
static_assert(offsetof(nethost_adapter, port) == 16);
static_assert(offsetof(nethost_adapter, mask) == 18);
static_assert(offsetof(nethost_adapter, mask_port) == 22);
static_assert(offsetof(nethost_adapter, broadcast) == 24);
static_assert(offsetof(nethost_adapter, reserved) == 28);
static_assert(offsetof(nethost_adapter, hwaddr) == 66);
static_assert(offsetof(nethost_adapter, id) == 72);
static_assert(offsetof(nethost_adapter, description) == 136);

// The flags of an adapter with this IPv4 address (network order, 0 for none),
// hardware address (nullptr counts as all zero) and interface type
// (NETHOST_IFTYPE_*). A Wi-Fi adapter with address and hardware address
// gives 0x4F, a loopback with an address 0x6D.
uint32_t nethost_adapter_flags(uint32_t address, const uint8_t hwaddr[6], uint32_t if_type);

// The adapter identifier of an interface: the SHA-256 of the interface name
// (without its NUL) followed by the six hardware-address bytes (zeros when
// hwaddr is nullptr), first 16 bytes as 32 upper-case hex digits and a NUL.
// netresult_ok; netresult_bad_argument for a null name or out, or a size
// below 33.
int32_t nethost_adapter_id(const char* name, const uint8_t hwaddr[6], char* out, size_t size);

// Lists the adapters whose flags contain every bit of required, in the order
// the system reports the interfaces. *list receives the first record, or
// nullptr for an empty list; each record is allocated zeroed and aligned to
// 64 bytes and belongs to the caller (nethost_adapters_free).
// An interface that is not running (down, or no carrier) is listed without
// an address. Returns 0 (also when no interface matches), or -1 on failure
// (bad argument, the system list cannot be read or holds no interface at
// all, out of memory) with *list nullptr.
int nethost_adapters_list(nethost_adapter** list, uint32_t required);

// Frees every record of the list and clears *list. Null-safe.
void nethost_adapters_free(nethost_adapter** list);

// ---------------------------------------------------------------------------
// UDP sockets and datagrams

constexpr int NETUDP_INVALID_SOCKET = -1;

// Largest UDP payload over IPv4.
constexpr uint64_t NETUDP_MAX_PAYLOAD = 65507;

// The socket object of the network layer. Allocated zeroed and aligned to 64
// bytes by netudp_socket_open; the transport may fill one itself.
struct alignas(64) netstream_udp_socket {
    int fd;                  // the socket; NETUDP_INVALID_SOCKET when none
    int qos;                 // DSCP marking set on the socket (its quality-of-service flow); 0 when none
    uint32_t flow_id;        // quality-of-service flow id; 0 when none
    // Socket errors that say nothing about this socket (ECONNREFUSED,
    // EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, EPERM, ENOBUFS): counted, and the
    // call that met one answers netresult_nothing_now.
    std::atomic<uint64_t> transient_errors;
    // Received datagrams longer than the buffer: dropped whole, counted.
    std::atomic<uint64_t> oversized_dropped;
};

// netudp_socket_open flags.
constexpr uint32_t NETUDP_OPEN_REUSE = 0x1;     // SO_REUSEADDR and SO_REUSEPORT
constexpr uint32_t NETUDP_OPEN_BROADCAST = 0x2; // SO_BROADCAST

// Opens a non-blocking IPv4 UDP socket bound to address and port (network
// order; 0 for any), without quality-of-service flow.
// netresult_ok; netresult_bad_argument for a null out or unknown flags;
// netresult_no_resource when the record cannot be allocated; netresult_refused
// when the system refuses the socket or the bind (address in use, no such
// address). *out is nullptr on failure.
int32_t netudp_socket_open(netstream_udp_socket** out, uint32_t address, uint16_t port, uint32_t flags);

// Marks the socket's outgoing packets with a DSCP value (the network layer
// uses 47) and records it as the socket's flow: qos = dscp, flow_id = 1.
// netresult_ok; netresult_bad_argument for a null socket or a dscp outside
// 1..63; netresult_refused for an invalid socket or when the system refuses.
int32_t netudp_socket_set_qos(netstream_udp_socket* socket, int dscp);

// The address and port (network order) the socket is bound to.
// netresult_ok; netresult_bad_argument for null pointers; netresult_refused
// for an invalid socket or a failed query.
int32_t netudp_socket_local(const netstream_udp_socket* socket, uint32_t* address, uint16_t* port);

// Drops the socket's quality-of-service flow (flow id set to 0), closes the
// socket when it is valid, frees the object and clears *socket. Null-safe.
void netudp_socket_close(netstream_udp_socket** socket);

// A datagram buffer: this 32-byte header followed by the data area
// (netudp_datagram_data).
struct netudp_datagram {
    uint32_t address;        // IPv4 address, network order: destination or sender
    uint16_t port;           // port, network order
    uint16_t pad;            // zero
    uint64_t time_ms;        // monotonic milliseconds of the last transfer (nettime_mono_ms)
    uint64_t sent;           // bytes already sent
    uint64_t length;         // sending: bytes to send; receiving: capacity on entry, datagram length on return
};
static_assert(sizeof(netudp_datagram) == 32, "netudp_datagram header is 32 bytes");

// The data area that follows the header.
inline uint8_t* netudp_datagram_data(netudp_datagram* d) { return reinterpret_cast<uint8_t*>(d + 1); }

// Allocates a zeroed datagram buffer aligned to 64 bytes with room for
// capacity data bytes; length = capacity. netresult_ok;
// netresult_bad_argument for a null out, a capacity of 0 or above
// NETUDP_MAX_PAYLOAD; netresult_no_resource when out of memory.
int32_t netudp_datagram_create(netudp_datagram** out, uint64_t capacity);
// Frees the buffer and clears *datagram. Null-safe.
void netudp_datagram_destroy(netudp_datagram** datagram);

// Waits up to 250 ms for one datagram and receives it into buffer (at most
// *length bytes). Same as netudp_receive_wait with 250 ms.
int32_t netudp_receive(netstream_udp_socket* socket, uint32_t* address, uint16_t* port,
                       void* buffer, uint64_t* length);

// Waits up to wait_ms milliseconds (0: only looks) for the socket to become
// readable, then receives one datagram.
//   netresult_ok: *length is the datagram's length, *address and *port the
//     sender's (network order);
//   netresult_nothing_now: nothing arrived in time (*length unchanged), or
//     after *length was set to 0: an empty datagram, would-block, a transient
//     error (counted) or a datagram longer than the buffer (dropped whole,
//     counted);
//   netresult_bad_argument: a null pointer, a zero *length;
//   netresult_refused: the wait failed, the socket is invalid, or any other
//     socket error.
int32_t netudp_receive_wait(netstream_udp_socket* socket, uint32_t* address, uint16_t* port,
                            void* buffer, uint64_t* length, unsigned wait_ms);

// One step of sending and/or receiving with a time limit in nanoseconds
// (negative: no limit; 0: only looks). send (or nullptr) goes to its address
// and port from data + sent; recv (or nullptr) receives one datagram into its
// data area, capacity its length on entry (set to 0 first).
//   netresult_ok: something was sent (sent grew, time_ms set) and/or one
//     datagram received (length, address, port and time_ms set);
//   netresult_nothing_now: nothing was ready in time, or the send or the
//     receive met would-block, a transient error (counted) or, receiving, a
//     datagram longer than the capacity (dropped whole, counted);
//   netresult_bad_argument: null socket, length below sent, a send to port 0
//     or of more than NETUDP_MAX_PAYLOAD bytes, or neither anything to send
//     nor a receive capacity;
//   netresult_refused: the wait failed, the socket is invalid, or any other
//     socket error.
// Never retries; callers loop.
int32_t netudp_exchange(netstream_udp_socket* socket, netudp_datagram* send, netudp_datagram* recv,
                        int64_t timeout_ns);

// ---------------------------------------------------------------------------
// Precise sleeper

// Exactly one of the two is set.
struct alignas(64) netsleep {
    int timer;                   // the monotonic timer the sleeper sleeps on; -1 when none
    netstream_udp_socket* spare; // a spare UDP socket waited on instead; nullptr when none
};

// A sleeper on the monotonic timer; when the timer cannot be used, one that
// waits on a spare UDP socket. nullptr when neither can be made.
netsleep* netsleep_create();

// The spare-socket sleeper alone (the fallback of netsleep_create). nullptr
// when the socket cannot be opened.
netsleep* netsleep_create_spare_socket();

// Sleeps ns nanoseconds (0 returns at once). The timer sleeper sleeps to an
// absolute deadline, so a signal does not shorten or lengthen the sleep; it
// also lowers the calling thread's timer slack to 1 ns (when it is higher),
// since the default 50 us would swallow short pacing sleeps.
// 0 after sleeping; -1 for a null sleeper or when the wait failed (on the
// spare socket also when the socket became readable).
int netsleep_wait(netsleep* sleeper, uint64_t ns);

// Closes the timer or the spare socket, frees the sleeper, clears *sleeper.
// Null-safe.
void netsleep_destroy(netsleep** sleeper);
