// Socket buffer sizes on POSIX.
#include "platform/udp_buffers.h"

#include <sys/socket.h>

#include <climits>

// Sets the send size first, so a refused receive size returns -1 with the new send size already in
// force.
int netplatform_udp_set_buffers(int fd, uint32_t send_bytes, uint32_t receive_bytes)
{
    // The socket options take an int, so larger sizes are turned away before the casts and before
    // either buffer changes.
    if (fd < 0 || send_bytes > INT_MAX || receive_bytes > INT_MAX)
        return -1;
    int send = static_cast<int>(send_bytes);
    int receive = static_cast<int>(receive_bytes);
    if (send && setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0)
        return -1;
    if (receive && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) != 0)
        return -1;
    return 0;
}

int netplatform_udp_buffers(int fd, uint32_t* send_bytes, uint32_t* receive_bytes)
{
    // The outputs are written only after both queries succeed; on -1 they keep their old values.
    if (fd < 0 || !send_bytes || !receive_bytes)
        return -1;
    int send = 0;
    int receive = 0;
    socklen_t len = sizeof send;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &len) != 0)
        return -1;
    // getsockopt stores the returned size in len, so it is set afresh for the second query.
    len = sizeof receive;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &len) != 0)
        return -1;
    *send_bytes = send > 0 ? static_cast<uint32_t>(send) : 0;
    *receive_bytes = receive > 0 ? static_cast<uint32_t>(receive) : 0;
    return 0;
}
