// The machine as the presets see it: the number of logical processors.
//
// Tests may pin the count to see the presets of other machines; 0 returns
// to the count the system reports.
#pragma once

// Logical processors this process may run on (at least 1), or the count
// set for tests.
unsigned mmfw_host_processors();

// Pins the processor count (0: the system's count again).
void mmfw_host_set_processors(unsigned count);

// The processor class of mmfw_host_processors(): 0 below 4, 1 for 4-7,
// 2 for 8-15, 3 for 16-31, 4 for 32-63, and up.
int mmfw_host_cpu_class();
