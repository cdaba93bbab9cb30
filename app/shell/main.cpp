// velmora: until the application layer exists, the program brings the core
// runtime up and down once and ends.
#include <cstdio>

#include "runtime/netruntime.h"

int main()
{
    int started = netruntime_init(0);
    netruntime_term();
    if (started != 0) {
        std::fprintf(stderr, "velmora: the core runtime could not start\n");
        return 1;
    }
    return 0;
}
