// Small helpers shared by the core's tests.
#pragma once

#include <chrono>
#include <thread>

#include "runtime/netxid.h"

// A netxid holding text as its name.
inline netxid named(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

// Polls pred every millisecond until it holds (true) or limit passes
// (false). The default limit is for a hang: what takes milliseconds on a
// quiet machine may take seconds on a busy one under the sanitizers.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(60000))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
