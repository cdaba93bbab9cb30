// Network interfaces as the kernel reports them to the calling thread's
// network namespace.
#pragma once

#include <cstddef>
#include <cstdint>

// One interface with its first IPv4 address.
struct netplatform_iface {
    char name[64];       // interface name, NUL-terminated
    uint32_t if_type;    // IANA ifType: 6 Ethernet (veth and bridges too), 24 loopback, 71 802.11, 23 PPP, ...
    uint32_t address;    // first IPv4 address, network order; 0 when none
    uint32_t mask;       // its netmask, network order; 0 when none
    uint8_t hwaddr[6];   // hardware address; zeros when it is not a 6-byte address
    bool running;        // up with carrier (IFF_UP and IFF_RUNNING)
};

// Fills *out with a malloc'ed array of the interfaces in the kernel's order
// (interface index order) and *count with its length (0 and nullptr when
// there is none). 0, or -1 when the list cannot be read or allocated.
int netplatform_interfaces(netplatform_iface** out, size_t* count);

// Frees an array of netplatform_interfaces. Null-safe.
void netplatform_interfaces_free(netplatform_iface* list);
