// The sending side's bit-rate policy. The settings file writes it as a word
// ("adaptive", "constant": the settings' values turn one into the other);
// everything below the settings carries it as this value: the program's
// configuration, the services start record, the local media quality value
// and the engine's bit-rate policy command.
#pragma once

#include <cstdint>

enum engine_bitrate_policy_e : int32_t {
    // The encoder starts in the middle of the bit-rate ladder and follows
    // the viewer's rate advice.
    engine_bitrate_adaptive = 0,
    // The encoder runs at the ladder's top; rate advice is refused.
    engine_bitrate_constant = 1,
};
