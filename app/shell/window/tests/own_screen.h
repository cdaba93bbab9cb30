// A screen of a known size for the window cases whose expectations follow
// the screen: an Xvfb of the case's own, started before GTK opens its
// display, so that a case passes on any display it was started under (a
// plain xvfb-run has 640 x 480). Each case runs in a process of its own:
// the first call of a process starts its screen, later calls find it.
#pragma once

#include <string>

#include "../../../../vararevidiz/tests/own_servers.h"

namespace window_test {

// Starts an X server with one screen of `screen` ("<width>x<height>x<depth>")
// and points DISPLAY at it; empty when it is up, else what is missing.
inline std::string own_screen(const std::string& screen)
{
    static mmfw_test::xvfb_server server(screen);
    static const std::string missing = server.start() ? std::string() : server.missing;
    return missing;
}

}  // namespace window_test
