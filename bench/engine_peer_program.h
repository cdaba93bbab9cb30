// The engine peer program a benchmark drives: this build's, or another one
// named by VELMORA_BENCH_PEER (an earlier build, run the same way right
// after to compare the two side by side).
#pragma once

#include <cstdlib>
#include <string>

inline std::string engine_peer_program()
{
    const char* other = std::getenv("VELMORA_BENCH_PEER");
    return other && *other ? other : ENGINE_PEER_PATH;
}
