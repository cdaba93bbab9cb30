// The skeleton of the peer programs the tests start (netstream_peer,
// delivery_peer, engine_peer): one command per line on stdin, one event per
// line on stdout, and the two commands every program takes alike:
//
//   age     aging   the reliable channels' clock runs ahead from now on, so
//                   that a lost peer's deadlines pass in seconds (clock_ahead.h)
//   quit            the command loop ends; the program tears down and exits
//
// End of input ends the loop as quit does. Lines without a word are skipped.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "clock_ahead.h"
#include "net/channel_reliable.h"

namespace peerprogram {

inline std::mutex out_lock;

// One event line, whole and flushed, from any thread.
void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void emit(const char* fmt, ...)
{
    std::lock_guard<std::mutex> hold(out_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Reads commands until quit or the end of input and hands every other line
// to handle(command, line): its first word and the whole line, without the
// newline. The clock of "age" stops ticking before run returns.
template <typename Handle>
void run(Handle handle)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::optional<clockahead::Ticker> ticker;
    std::string line;
    while (std::getline(std::cin, line)) {
        char word[32] = {};
        if (std::sscanf(line.c_str(), "%31s", word) < 1)
            continue;
        const std::string command = word;
        if (command == "quit")
            break;
        if (command == "age") {
            clockahead::offset_ms = 0;
            netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
            ticker.emplace();
            emit("aging");
            continue;
        }
        handle(command, line.c_str());
    }
    ticker.reset();
}

} // namespace peerprogram
