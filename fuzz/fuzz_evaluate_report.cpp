// links: appservices
// Evaluation reports arrive as event payloads of any length: reading one
// never reads past its end, and keeps no more entries than it holds.
#include <cstdint>
#include <cstdlib>

#include "services/evaluation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZTEvaluateResults r = ZTEvaluateResults::from_report(data, size);
    size_t held = size < evaluation_report::entries ? 0 : (size - evaluation_report::entries) / evaluation_report::entry_size;
    if (r.audio_tests.size() + r.video_tests.size() > held)
        std::abort();
    // A codec record of the report's size: its name may fill its whole field.
    if (size >= 912)
        (void)codec_entry_uuid(data, -1);
    return 0;
}
