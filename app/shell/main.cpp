// velmora: until the application layer exists, the program brings the core
// runtime up and down once and ends.
#include "runtime/nettime.h"

int main()
{
    netclock_init();
    netseq_init();
    netseq_term();
    netclock_term();
    return 0;
}
