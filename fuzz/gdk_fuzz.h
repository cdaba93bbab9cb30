// What the fuzz targets that draw pictures share: the toolkit's set-up once
// per process, and a check that stops the run where a property fails.
#pragma once

#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <pangomm/init.h>

#include <cstdlib>

inline void fuzz_check(bool ok)
{
    if (!ok)
        std::abort();
}

inline void fuzz_init_gdk()
{
    Glib::init();
    Pango::init();
    Gdk::wrap_init();
}
