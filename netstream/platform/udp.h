// IPv4 UDP sockets: open, wait, send, receive, with the errors sorted into
// the few classes the core acts on.
#pragma once

#include <cstddef>
#include <cstdint>

// How one send or receive ended.
enum netplatform_io_e : int {
    netplatform_io_ok = 0,          // done
    netplatform_io_would_block = 1, // nothing now (EAGAIN, EINTR)
    netplatform_io_transient = 2,   // an error that says nothing about the socket: ECONNREFUSED,
                                    // EHOSTUNREACH, ENETUNREACH, EHOSTDOWN, EPERM, ENOBUFS
    netplatform_io_oversized = 3,   // a received datagram longer than the buffer; dropped
    netplatform_io_failed = -1,     // any other error
};

// netplatform_udp_open flags (same values as NETUDP_OPEN_*).
constexpr unsigned NETPLATFORM_UDP_REUSE = 0x1;
constexpr unsigned NETPLATFORM_UDP_BROADCAST = 0x2;

// A non-blocking, close-on-exec IPv4 datagram socket bound to address:port
// (network order). The descriptor, or -1 on failure.
int netplatform_udp_open(uint32_t address, uint16_t port, unsigned flags);

// Most datagrams of one batch system call.
constexpr size_t NETPLATFORM_UDP_BATCH_MAX = 64;

// Closes a descriptor (ignores -1).
void netplatform_udp_close(int fd);

// The bound address and port (network order). 0, or -1 on failure.
int netplatform_udp_local(int fd, uint32_t* address, uint16_t* port);

// Waits for readability (want_read) and/or writability (want_write) up to
// timeout_ns nanoseconds (negative: no limit). A pending socket error counts
// as readable when reading is wanted, as writable otherwise, so that the
// following call fetches and classifies it.
// 1 when ready (the flags say what), 0 when the time ran out or a signal
// came, -1 when the wait failed.
int netplatform_udp_wait(int fd, bool want_read, bool want_write, int64_t timeout_ns,
                         bool* readable, bool* writable);

// A descriptor that ends waits on sockets (an eventfd): once signalled it
// stays readable until it is closed. -1 when it cannot be made.
int netplatform_wake_fd_create();

// Signals a wake descriptor (ignores -1).
void netplatform_wake_fd_signal(int fd);

// Waits for the socket to become readable, like netplatform_udp_wait, or for
// wake_fd (-1: none) to be signalled, up to timeout_ns nanoseconds
// (negative: no limit). 1 when the socket is readable (a pending error
// counts), 2 when woken, 0 when the time ran out or a signal came, -1 when
// the wait failed.
int netplatform_udp_wait_read_or_wake(int fd, int wake_fd, int64_t timeout_ns);

// Receives one datagram of at most capacity bytes without blocking; *got is
// its length, *address and *port the sender (network order). A datagram
// longer than capacity is consumed and answered netplatform_io_oversized.
netplatform_io_e netplatform_udp_recv(int fd, void* buffer, size_t capacity, size_t* got,
                                      uint32_t* address, uint16_t* port);

// One slot of a batch receive: where its datagram goes, and what came.
struct netplatform_udp_slot {
    void* buffer;      // in: room for the datagram
    size_t capacity;   // in: bytes of buffer
    size_t length;     // out: the datagram's length (its full length when oversized)
    uint32_t address;  // out: the sender (network order)
    uint16_t port;     // out
    bool oversized;    // out: longer than capacity; consumed, its bytes cut (drop it)
};

// Receives up to count datagrams without blocking, in one system call
// (recvmmsg; at most NETPLATFORM_UDP_BATCH_MAX), into slots[0, *got) in
// the order they arrived. netplatform_io_ok when *got > 0: fewer than count
// means that nothing more was waiting at the call; else the class of the
// error of the first read (netplatform_io_would_block when nothing was
// waiting), with *got = 0. An error met after the first datagram ends the
// call early and shows at the next one.
netplatform_io_e netplatform_udp_recv_batch(int fd, netplatform_udp_slot* slots, size_t count, size_t* got);

// Sends one datagram without blocking to address:port (network order); *sent
// is the number of bytes the kernel took.
netplatform_io_e netplatform_udp_send(int fd, const void* data, size_t length, uint32_t address,
                                      uint16_t port, size_t* sent);

// One datagram of a batch: its bytes and its destination (network order).
struct netplatform_udp_datagram {
    const void* data;
    size_t length;
    uint32_t address;
    uint16_t port;
};

// Sends datagrams[0, count) without blocking, in order, with as few system
// calls as the system allows (sendmmsg takes up to
// NETPLATFORM_UDP_BATCH_MAX at once). Consecutive datagrams to one
// destination of one length, the last of them possibly shorter, go to the
// kernel as one run (UDP_SEGMENT) that it cuts into the same datagrams,
// unless the system refused a run before. *taken is the number of leading
// datagrams the kernel took. netplatform_io_ok when it took them all;
// otherwise the class of the error of datagram *taken, which was not sent,
// nor were the others of its run (the caller decides whether to go on
// after it).
netplatform_io_e netplatform_udp_send_batch(int fd, const netplatform_udp_datagram* datagrams, size_t count,
                                            size_t* taken);

// False once the system refused a run of datagrams, or a firewall of this
// machine dropped one (EPERM) while its datagrams one by one went out:
// batches then go out datagram by datagram for the rest of the process.
bool netplatform_udp_sends_runs();

// Sets the DSCP of the socket's outgoing packets (IP_TOS = dscp << 2).
// 0, or -1 on failure.
int netplatform_udp_set_dscp(int fd, int dscp);
