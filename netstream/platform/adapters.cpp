// Network interfaces from getifaddrs. The link entries (AF_PACKET) give the
// interfaces in index order with their hardware type, address and state; the
// first AF_INET entry of each name gives its IPv4 address and mask.
//
// Type and state come from netlink (the same kernel fields /sys/class/net
// shows as type and operstate) because sysfs shows the interfaces of the
// namespace that mounted it, not those of the calling thread, which may have
// entered another network namespace. Only the Wi-Fi test reads sysfs, and
// only when that entry's index and address match the interface in hand.
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool read_sysfs(const char* name, const char* file, char* out, size_t size)
{
    char path[128];
    std::snprintf(path, sizeof path, "/sys/class/net/%s/%s", name, file);
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    bool ok = std::fgets(out, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    if (ok)
        out[std::strcspn(out, "\n")] = '\0';
    return ok;
}

// True when /sys/class/net/<name> is this very interface and says it is a
// wireless one.
bool sysfs_says_wireless(const char* name, int ifindex, const uint8_t hw[6])
{
    char text[64];
    if (!read_sysfs(name, "ifindex", text, sizeof text) || std::atoi(text) != ifindex)
        return false;
    char mine[18];
    std::snprintf(mine, sizeof mine, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4], hw[5]);
    if (!read_sysfs(name, "address", text, sizeof text) || std::strcmp(text, mine) != 0)
        return false;
    char path[128];
    struct stat st;
    std::snprintf(path, sizeof path, "/sys/class/net/%s/wireless", name);
    if (stat(path, &st) == 0)
        return true;
    std::snprintf(path, sizeof path, "/sys/class/net/%s/phy80211", name);
    return stat(path, &st) == 0;
}

// An address entry names its device, or an alias label "device:label".
bool same_device(const char* entry, const char* device)
{
    size_t n = std::strlen(device);
    return std::strncmp(entry, device, n) == 0 && (entry[n] == '\0' || entry[n] == ':');
}

uint32_t iftype_of(unsigned short hatype, bool wireless)
{
    switch (hatype) {
    case ARPHRD_ETHER:
        return wireless ? 71 : 6;
    case ARPHRD_LOOPBACK:
        return 24;
    case ARPHRD_PPP:
        return 23;
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE802_TR:
        return 9;
    case ARPHRD_FDDI:
        return 15;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
        return 71;
    default:
        return 1;
    }
}

} // namespace

int netplatform_interfaces(netplatform_iface** out, size_t* count)
{
    if (!out || !count)
        return -1;
    *out = nullptr;
    *count = 0;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0)
        return -1;
    size_t links = 0;
    for (ifaddrs* a = all; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET && a->ifa_name)
            ++links;
    if (links == 0) {
        freeifaddrs(all);
        return 0;
    }
    auto* list = static_cast<netplatform_iface*>(std::calloc(links, sizeof(netplatform_iface)));
    if (!list) {
        freeifaddrs(all);
        return -1;
    }
    size_t n = 0;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name)
            continue;
        netplatform_iface& f = list[n++];
        std::snprintf(f.name, sizeof f.name, "%s", a->ifa_name);
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 6)
            std::memcpy(f.hwaddr, ll->sll_addr, 6);
        bool wireless = ll->sll_hatype == ARPHRD_ETHER && sysfs_says_wireless(f.name, ll->sll_ifindex, f.hwaddr);
        f.if_type = iftype_of(ll->sll_hatype, wireless);
        f.running = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        for (ifaddrs* b = all; b; b = b->ifa_next) {
            if (!b->ifa_addr || b->ifa_addr->sa_family != AF_INET || !b->ifa_name || !same_device(b->ifa_name, f.name))
                continue;
            f.address = reinterpret_cast<const sockaddr_in*>(b->ifa_addr)->sin_addr.s_addr;
            if (b->ifa_netmask)
                f.mask = reinterpret_cast<const sockaddr_in*>(b->ifa_netmask)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(all);
    *out = list;
    *count = n;
    return 0;
}

void netplatform_interfaces_free(netplatform_iface* list)
{
    std::free(list);
}
