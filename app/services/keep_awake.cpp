/*
 * Shares a single sleep inhibition among the whole process, keeping its cookie beside the holder
 * count under one mutex.
 */
#include "services/keep_awake.h"

#include <libintl.h>

#include "base/platform/system.h"

std::shared_ptr<ZTDisplay> ZTDisplay::instance()
{
    static std::shared_ptr<ZTDisplay> holder(new ZTDisplay());
    return holder->shared_from_this();
}

void ZTDisplay::keep_awake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holders_++ == 0)
        cookie_ = shell_platform::inhibit_sleep(dgettext("velmorax", "Showing a shared screen"));
}

void ZTDisplay::allow_sleep()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Testing for zero first keeps the unsigned count from wrapping. Going from 2 to 1 returns
    // here; only 1 to 0 goes on.
    if (holders_ == 0 || --holders_ > 0)
        return;
    shell_platform::uninhibit_sleep(cookie_);
    cookie_ = 0;
}

unsigned ZTDisplay::holders()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return holders_;
}
