// What the tests of the evaluation dialogs share: a video encoder catalogue
// on the engine's side of the control calls, engine reports of the
// evaluation posted as the engine posts them, the daemon client's restarts
// recorded, and a configuration folder of the process's own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "deam_queue.h"
#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "services/evaluation.h"
#include "services/runtime_config.h"
#include "services/tests/test_engine.h"
#include "streaming_fixture.h"

namespace evaluation_test {

using core_rig::Payload;
using core_rig::TestEngine;

// One catalogue entry: its kind of encoder, codec and name. An entry that
// is not `readable` answers as the engine answers for a missing one.
struct Encoder {
    int32_t kind = 1;    // 1 software, 2 hardware
    int32_t origin = 1;  // 1 platform, 2 third party
    const char* fourcc = "H264";
    const char* name = "encoder";
    bool readable = true;

    ZTVideoCodecDescriptor record() const
    {
        ZTVideoCodecDescriptor d = default_video_codec_descriptor();
        mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DIRECTION, 1);
        mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_KIND, kind);
        mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_API_CLASS, origin);
        uint32_t out = 0;
        std::memcpy(&out, fourcc, 4);
        mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_OUT_FOURCC, out);
        // Where the catalogue keeps the name it shows.
        std::strncpy(reinterpret_cast<char*>(d.data() + MMFW_CODEC_DISPLAY_NAME), name, MMFW_CODEC_TEXT_SIZE - 1);
        return d;
    }
};

// An evaluation step as the engine reports it (event 0x1416).
struct Report {
    uint64_t index = 0;
    uint64_t count = 0;
    uint64_t usable = 0;
    ZTVideoCodecDescriptor codec = default_video_codec_descriptor();
    // Video test entries: passed, tested mode (the minimum is 64x64@1).
    std::vector<std::pair<bool, netvideo_mode>> video;
    bool audio = false;  // one passed audio entry

    std::vector<uint8_t> bytes() const
    {
        const size_t entries = video.size() + (audio ? 1 : 0);
        Payload p(evaluation_report::entries + evaluation_report::entry_size * entries);
        std::memcpy(p.bytes.data() + evaluation_report::video_codec, codec.data(), codec.size());
        p.put<uint64_t>(evaluation_report::counts + 24, index);
        p.put<uint64_t>(evaluation_report::counts + 32, count);
        p.put<uint64_t>(evaluation_report::counts + 40, usable);
        p.put<uint64_t>(evaluation_report::entry_count, entries);
        size_t at = evaluation_report::entries;
        if (audio) {
            const netaudio_format minimum{8000, 1, 16, NETAUDIO_ORDER_LE, 'S'};
            const netaudio_format tested{48000, 2, 16, NETAUDIO_ORDER_LE, 'S'};
            p.put<int32_t>(at, 0).put<int32_t>(at + 4, 1).put(at + 8, minimum).put(at + 24, tested);
            at += evaluation_report::entry_size;
        }
        for (const auto& [passed, mode] : video) {
            const netvideo_mode minimum{64, 64, 1, 1};
            p.put<int32_t>(at, 1).put<int32_t>(at + 4, passed ? 1 : 0).put(at + 8, minimum).put(at + 24, mode);
            at += evaluation_report::entry_size;
        }
        return p.bytes;
    }
};

class EvaluationWindows : public streaming_test::StreamingWindows {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(deam_test::config_home().empty());
        setenv("XDG_CONFIG_HOME", deam_test::config_home().c_str(), 1);
        std::filesystem::remove_all(std::filesystem::path(deam_test::config_home()) / "velmorax");
        StreamingWindows::SetUp();
        ASSERT_TRUE(engine.connected());
        config = ZTConfig::instance();
        config->streamer_role = 0;
        config->broadcast_channels = 0;
        config->audio_encoder_profiles.clear();
        config->video_encoder_profiles.clear();
        deam = std::make_unique<deam_test::RecordedDeam>();
    }
    void TearDown() override
    {
        deam.reset();
        StreamingWindows::TearDown();
    }

    // The engine's video encoder catalogue: `before` entries that are not
    // usable, then the usable ones.
    void set_catalogue(int before, std::vector<Encoder> usable)
    {
        catalogue.assign(size_t(before), Encoder{});
        catalogue.insert(catalogue.end(), usable.begin(), usable.end());
        this->usable = usable.size();
        const uint64_t n = catalogue.size(), u = usable.size();
        engine.answer(0x543D, [n](const TestEngine::Call&, uint8_t* answer) {
            std::memcpy(answer + 8, &n, sizeof n);
            return 0;
        });
        engine.answer(0x543E, [u](const TestEngine::Call&, uint8_t* answer) {
            std::memcpy(answer + 8, &u, sizeof u);
            return 0;
        });
        engine.answer(0x543F, [this](const TestEngine::Call& call, uint8_t* answer) {
            int32_t index = 0;
            std::memcpy(&index, call.request.data() + 4, sizeof index);
            if (index < 0 || size_t(index) >= catalogue.size())
                return -100;
            if (!catalogue[size_t(index)].readable)
                return 0;
            const auto record = catalogue[size_t(index)].record();
            std::memcpy(answer + 896, record.data(), record.size());
            std::memcpy(answer, &index, sizeof index);
            return 0;
        });
        engine.answer(0x5441, [](const TestEngine::Call&, uint8_t*) { return 0; });
    }

    // The report of the catalogue entry at index, in the catalogue's counts.
    Report report_of(uint64_t index, std::vector<std::pair<bool, netvideo_mode>> video) const
    {
        Report r;
        r.index = index;
        r.count = catalogue.size();
        r.usable = usable;
        if (index < catalogue.size())
            r.codec = catalogue[index].record();
        r.video = std::move(video);
        return r;
    }

    static void post(const Report& report)
    {
        const auto bytes = report.bytes();
        streaming_test::post_event(0x1416, bytes.data(), bytes.size());
    }

    TestEngine engine;
    std::vector<Encoder> catalogue;
    uint64_t usable = 0;
    std::shared_ptr<ZTConfig> config;
    std::unique_ptr<deam_test::RecordedDeam> deam;
};

}  // namespace evaluation_test
