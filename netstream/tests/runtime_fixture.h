// The part of the runtime that tables, signals and handle tables stand on:
// clock, scheduler registry with the default scheduler, pool registry with
// the default pool. Brought up by the constructor, torn down in reverse
// order by the destructor, for tests that need no full runtime start.
#pragma once

#include <gtest/gtest.h>

#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

struct netruntime_for_tests {
    netruntime_for_tests()
    {
        netclock_init();
        EXPECT_EQ(netsched_registry_create(), netresult_ok);
        netxid name;
        netxid_from_str(&name, NETSCHED_DEFAULT_NAME);
        EXPECT_EQ(netsched_create(&name), 0);
        EXPECT_EQ(netpool_registry_init(0), netresult_ok);
    }
    ~netruntime_for_tests()
    {
        netpool_registry_term();
        netsched_registry_destroy();
    }
    netruntime_for_tests(const netruntime_for_tests&) = delete;
    netruntime_for_tests& operator=(const netruntime_for_tests&) = delete;
};
