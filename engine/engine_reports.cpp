/*
 * Prepares a caller-supplied evaluation report by clearing it and then stamping the non-zero
 * defaults at fixed byte offsets.
 */
#include "engine_reports.h"

#include <cstring>
#include <initializer_list>

void* engine_eval_report_init(void* report, uint64_t n)
{
    if (!report)
        return nullptr;
    auto* b = static_cast<uint8_t*>(report);
    // The buffer must hold the full size: 2000 bytes for n = 2.
    std::memset(b, 0, ENGINE_EVAL_REPORT_HEAD + ENGINE_EVAL_REPORT_ENTRY * n);
    // Stored little-endian, this gives the bytes 4E 4F 4E 45, "NONE".
    const uint32_t none = 0x454E4F4E;
    const int32_t minus_one = -1;
    for (uint64_t half : {uint64_t{0}, ENGINE_EVAL_REPORT_HALF}) {
        std::memcpy(b + half + 12, &none, 4);
        std::memcpy(b + half + 16, &none, 4);
        std::memcpy(b + half + 20, &minus_one, 4);
    }
    for (uint64_t i = 0; i < n; ++i)
        std::memcpy(b + ENGINE_EVAL_REPORT_HEAD + ENGINE_EVAL_REPORT_ENTRY * i, &minus_one, 4);
    return report;
}
