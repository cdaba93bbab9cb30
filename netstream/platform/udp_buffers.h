// Socket buffer sizes of UDP sockets.
#pragma once

#include <cstdint>

// Asks the kernel for send and receive buffers of the given sizes in bytes
// (0 leaves that one as it is). The kernel may cap them (net.core.wmem_max,
// rmem_max); read the result back with netplatform_udp_buffers.
// 0, or -1 for an invalid descriptor, a size above INT32_MAX or a refusal.
int netplatform_udp_set_buffers(int fd, uint32_t send_bytes, uint32_t receive_bytes);

// The buffer sizes the kernel reports for the socket (SO_SNDBUF, SO_RCVBUF).
// Linux reports twice what it granted, its bookkeeping included; the values
// are passed on as the kernel gives them. 0, or -1 for an invalid descriptor,
// null outputs or a failed query.
int netplatform_udp_buffers(int fd, uint32_t* send_bytes, uint32_t* receive_bytes);
