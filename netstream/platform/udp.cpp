// IPv4 UDP sockets on POSIX. Every descriptor is non-blocking; waits go
// through ppoll so that nanosecond time limits keep their precision.
#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

netplatform_io_e classify(int error)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
        return netplatform_io_would_block;
    // ICMP errors about some earlier datagram, a firewall drop on output,
    // queues full for a moment: the socket itself is fine.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EPERM:
    case ENOBUFS:
        return netplatform_io_transient;
    default:
        return netplatform_io_failed;
    }
}

// The limit of a ppoll for timeout_ns nanoseconds: nullptr (none) when negative.
timespec* poll_limit(int64_t timeout_ns, timespec* limit)
{
    if (timeout_ns < 0)
        return nullptr;
    limit->tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    limit->tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    return limit;
}

} // namespace

int netplatform_udp_open(uint32_t address, uint16_t port, unsigned flags)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int one = 1;
    if ((flags & NETPLATFORM_UDP_REUSE) &&
        (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
         setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
        close(fd);
        return -1;
    }
    if ((flags & NETPLATFORM_UDP_BROADCAST) && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void netplatform_udp_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

int netplatform_udp_local(int fd, uint32_t* address, uint16_t* port)
{
    if (fd < 0 || !address || !port)
        return -1;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
        return -1;
    *address = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}

int netplatform_wake_fd_create()
{
    return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void netplatform_wake_fd_signal(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter is signalled already.
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
}

int netplatform_udp_wait_read_or_wake(int fd, int wake_fd, int64_t timeout_ns)
{
    if (fd < 0)
        return -1;
    pollfd p[2]{};
    p[0].fd = fd;
    p[0].events = POLLIN | POLLPRI;
    p[1].fd = wake_fd;
    p[1].events = POLLIN;
    timespec limit{};
    timespec* limit_p = poll_limit(timeout_ns, &limit);
    int n = ppoll(p, wake_fd >= 0 ? 2 : 1, limit_p, nullptr);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    if ((p[0].revents & POLLNVAL) || (wake_fd >= 0 && (p[1].revents & POLLNVAL)))
        return -1;
    if (p[0].revents & (POLLIN | POLLPRI | POLLERR | POLLHUP))
        return 1;
    return wake_fd >= 0 && (p[1].revents & POLLIN) ? 2 : 0;
}

int netplatform_udp_wait(int fd, bool want_read, bool want_write, int64_t timeout_ns,
                         bool* readable, bool* writable)
{
    *readable = false;
    *writable = false;
    if (fd < 0)
        return -1;
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>((want_read ? POLLIN | POLLPRI : 0) | (want_write ? POLLOUT : 0));
    timespec limit{};
    timespec* limit_p = poll_limit(timeout_ns, &limit);
    int n = ppoll(&p, 1, limit_p, nullptr);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    if (p.revents & POLLNVAL)
        return -1;
    *readable = want_read && (p.revents & (POLLIN | POLLPRI | POLLERR | POLLHUP));
    *writable = want_write && (p.revents & POLLOUT);
    if ((p.revents & POLLERR) && !want_read)
        *writable = true;
    return (*readable || *writable) ? 1 : 0;
}

netplatform_io_e netplatform_udp_recv(int fd, void* buffer, size_t capacity, size_t* got,
                                      uint32_t* address, uint16_t* port)
{
    *got = 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // MSG_TRUNC answers the datagram's real length, so a datagram that did
    // not fit is seen as such and dropped instead of delivered cut.
    ssize_t n = recvfrom(fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0)
        return classify(errno);
    *address = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    if (static_cast<size_t>(n) > capacity)
        return netplatform_io_oversized;
    *got = static_cast<size_t>(n);
    return netplatform_io_ok;
}

netplatform_io_e netplatform_udp_recv_batch(int fd, netplatform_udp_slot* slots, size_t count, size_t* got)
{
    *got = 0;
    const size_t n = std::min(count, NETPLATFORM_UDP_BATCH_MAX);
    if (n == 0)
        return netplatform_io_would_block;
    sockaddr_in from[NETPLATFORM_UDP_BATCH_MAX];
    iovec parts[NETPLATFORM_UDP_BATCH_MAX];
    mmsghdr messages[NETPLATFORM_UDP_BATCH_MAX];
    for (size_t i = 0; i < n; ++i) {
        parts[i].iov_base = slots[i].buffer;
        parts[i].iov_len = slots[i].capacity;
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: as for one datagram, each length is the datagram's own.
    const int received = recvmmsg(fd, messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (received < 0)
        return classify(errno);
    if (received == 0)
        return netplatform_io_would_block;
    for (size_t i = 0; i < static_cast<size_t>(received); ++i) {
        netplatform_udp_slot& s = slots[i];
        s.length = messages[i].msg_len;
        s.address = from[i].sin_addr.s_addr;
        s.port = from[i].sin_port;
        s.oversized = s.length > s.capacity || (messages[i].msg_hdr.msg_flags & MSG_TRUNC);
    }
    *got = static_cast<size_t>(received);
    return netplatform_io_ok;
}

netplatform_io_e netplatform_udp_send(int fd, const void* data, size_t length, uint32_t address,
                                      uint16_t port, size_t* sent)
{
    *sent = 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    ssize_t n = sendto(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0)
        return classify(errno);
    *sent = static_cast<size_t>(n);
    return netplatform_io_ok;
}

namespace {

// A run: datagrams to one destination of which all but the last have the
// first one's length and the last is no longer. The kernel takes a run in
// one send (UDP_SEGMENT, the first length its segment size) and cuts it
// into the same datagrams again at the latest point, so the datagrams of a
// frame to one viewer pass the sender's stack once instead of once each. A
// run holds at most UDP_MAX_SEGMENTS of the oldest kernels that know
// segmenting and fewer bytes than one UDP datagram.
constexpr size_t RUN_DATAGRAMS_MAX = 64;
constexpr size_t RUN_BYTES_MAX = 65000;

// Set once the system refused a run (a kernel without segmenting, a device
// that cannot checksum what it sends, a path whose packets cannot hold one
// segment) or a firewall of this machine dropped one: every later batch
// goes out datagram by datagram, as it did before runs. A firewall sees a
// run as one packet, so its drops would take whole runs, and each datagram
// after the first went again: datagram by datagram, it drops what it drops
// of each (the test rigs' losses are such drops).
std::atomic<bool> runs_refused{false};

bool refuses_runs(int error)
{
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP || error == EPERM;
}

// The length of the run that starts at datagrams[0], at most n long.
size_t run_length(const netplatform_udp_datagram* datagrams, size_t n)
{
    const netplatform_udp_datagram& first = datagrams[0];
    size_t k = 1;
    size_t bytes = first.length;
    while (k < n && k < RUN_DATAGRAMS_MAX && datagrams[k - 1].length == first.length) {
        const netplatform_udp_datagram& d = datagrams[k];
        if (d.address != first.address || d.port != first.port || d.length > first.length ||
            bytes + d.length > RUN_BYTES_MAX)
            break;
        bytes += d.length;
        ++k;
    }
    return k;
}

} // namespace

netplatform_io_e netplatform_udp_send_batch(int fd, const netplatform_udp_datagram* datagrams, size_t count,
                                            size_t* taken)
{
    *taken = 0;
    sockaddr_in to[NETPLATFORM_UDP_BATCH_MAX];
    iovec parts[NETPLATFORM_UDP_BATCH_MAX];
    mmsghdr messages[NETPLATFORM_UDP_BATCH_MAX];
    // Each message's segment size, and where each message's datagrams begin.
    union segment_control {
        cmsghdr header;
        char room[CMSG_SPACE(sizeof(uint16_t))];
    } controls[NETPLATFORM_UDP_BATCH_MAX];
    size_t first[NETPLATFORM_UDP_BATCH_MAX + 1];
    bool runs = !runs_refused.load(std::memory_order_relaxed);
    // A run was refused with an error its datagrams one by one may meet too:
    // only if they then go out was it the run.
    bool run_refused = false;
    while (*taken < count) {
        const netplatform_udp_datagram* batch = datagrams + *taken;
        const size_t n = std::min(count - *taken, NETPLATFORM_UDP_BATCH_MAX);
        size_t m = 0;
        for (size_t i = 0; i < n; ++m) {
            const size_t k = runs ? run_length(batch + i, n - i) : 1;
            for (size_t j = i; j < i + k; ++j) {
                parts[j].iov_base = const_cast<void*>(batch[j].data);
                parts[j].iov_len = batch[j].length;
            }
            to[m] = sockaddr_in{};
            to[m].sin_family = AF_INET;
            to[m].sin_addr.s_addr = batch[i].address;
            to[m].sin_port = batch[i].port;
            messages[m] = mmsghdr{};
            messages[m].msg_hdr.msg_name = &to[m];
            messages[m].msg_hdr.msg_namelen = sizeof to[m];
            messages[m].msg_hdr.msg_iov = &parts[i];
            messages[m].msg_hdr.msg_iovlen = k;
            if (k > 1) {
                messages[m].msg_hdr.msg_control = controls[m].room;
                messages[m].msg_hdr.msg_controllen = sizeof controls[m].room;
                cmsghdr* c = CMSG_FIRSTHDR(&messages[m].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto size = static_cast<uint16_t>(batch[i].length);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            first[m] = i;
            i += k;
        }
        first[m] = n;
        // A failure after the first message ends the call with the count so
        // far; the next call meets the error at the message that failed. A
        // run the system refuses as a run goes again, datagram by datagram.
        const int sent = sendmmsg(fd, messages, static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            const int error = errno;
            if (messages[0].msg_hdr.msg_iovlen > 1 && refuses_runs(error)) {
                runs = false;
                run_refused = true;
                continue;
            }
            return classify(error);
        }
        if (sent == 0)
            return netplatform_io_would_block;
        if (run_refused) {
            runs_refused.store(true, std::memory_order_relaxed);
            run_refused = false;
        }
        *taken += first[sent];
    }
    return netplatform_io_ok;
}

bool netplatform_udp_sends_runs()
{
    return !runs_refused.load(std::memory_order_relaxed);
}

int netplatform_udp_set_dscp(int fd, int dscp)
{
    if (fd < 0 || dscp < 0 || dscp > 63)
        return -1;
    int tos = dscp << 2;
    return setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0 ? 0 : -1;
}
