// What the settings dialog's tests and benchmark offer the dialog as the
// engine: a handler on the engine control signal (core_rig::TestEngine)
// answering from a small table of capture sources, display modes and video
// decoders. No test framework here, so the benchmark can use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "services/engine_wrappers.h"
#include "services/tests/test_engine.h"

namespace settings_test {

using core_rig::TestEngine;

// A video decoder's catalogue descriptor.
inline ZTVideoCodecDescriptor decoder(int32_t kind, int32_t platform, const char* name, const char* fourcc,
                                      netvideo_mode first, netvideo_mode second)
{
    ZTVideoCodecDescriptor d{};
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DIRECTION, 2);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_KIND, kind);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_API_CLASS, platform);
    uint32_t code = 0;
    std::memcpy(&code, fourcc, 4);
    mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_IN_FOURCC, code);
    // Where the catalogue keeps the name it shows.
    std::memcpy(d.data() + MMFW_CODEC_DISPLAY_NAME, name, std::strlen(name));
    std::memcpy(d.data() + 872, &first, sizeof first);
    std::memcpy(d.data() + 888, &second, sizeof second);
    return d;
}

// What the engine offers; the answers read it at every call, so a test
// may change it while the dialog is open.
struct Catalogue {
    std::vector<std::pair<std::string, ZTRawName>> audio;
    std::vector<std::pair<std::string, ZTRawName>> video;
    std::map<ZTRawName, std::vector<netvideo_mode>> modes;
    std::vector<ZTVideoCodecDescriptor> decoders;
    int32_t decoder_answer = 0;  // what 0x5445 answers
};

inline ZTRawName id_at(const std::vector<uint8_t>& request, size_t offset)
{
    ZTRawName id;
    std::memcpy(id.data(), request.data() + offset, id.size());
    return id;
}

inline void serve(TestEngine& engine, Catalogue& c)
{
    auto sources = [&c](int32_t media) -> auto& { return media == 0 ? c.audio : c.video; };
    auto media_of = [](const TestEngine::Call& call) {
        int32_t media = 0;
        std::memcpy(&media, call.request.data(), sizeof media);
        return media;
    };
    auto index_of = [](const TestEngine::Call& call) {
        int32_t index = 0;
        std::memcpy(&index, call.request.data() + 4, sizeof index);
        return size_t(index);
    };
    auto count = [](uint8_t* answer, uint64_t n) { std::memcpy(answer + 8, &n, sizeof n); };
    engine.answer(0x5411, [=](const TestEngine::Call& call, uint8_t* answer) {
        count(answer, sources(media_of(call)).size());
        return 0;
    });
    engine.answer(0x5412, [=](const TestEngine::Call& call, uint8_t* answer) {
        const auto& list = sources(media_of(call));
        if (index_of(call) >= list.size())
            return -1;
        const std::string& name = list[index_of(call)].first;
        const uint64_t length = name.size();
        std::memcpy(answer + 16, &length, sizeof length);
        std::memcpy(answer + 24, name.data(), name.size());
        return 0;
    });
    engine.answer(0x5413, [=](const TestEngine::Call& call, uint8_t* answer) {
        const auto& list = sources(media_of(call));
        if (index_of(call) >= list.size())
            return -1;
        netxid x{};
        std::memcpy(x.raw, list[index_of(call)].second.data(), 32);
        std::memcpy(answer + 4, netxid_normalize(&x), sizeof x);
        return 0;
    });
    engine.answer(0x5423, [&c, count](const TestEngine::Call& call, uint8_t* answer) {
        const auto found = c.modes.find(id_at(call.request, 4));
        count(answer, found == c.modes.end() ? 0 : found->second.size());
        return 0;
    });
    engine.answer(0x5424, [&c, index_of](const TestEngine::Call& call, uint8_t* answer) {
        const auto found = c.modes.find(id_at(call.request, 8));
        if (found == c.modes.end() || index_of(call) >= found->second.size())
            return -1;
        std::memcpy(answer + 140, &found->second[index_of(call)], sizeof(netvideo_mode));
        return 0;
    });
    engine.answer(0x5442, [&c, count](const TestEngine::Call&, uint8_t* answer) {
        count(answer, c.decoders.size());
        return 0;
    });
    engine.answer(0x5444, [&c, index_of](const TestEngine::Call& call, uint8_t* answer) {
        if (index_of(call) >= c.decoders.size())
            return -1;
        std::memcpy(answer + 896, c.decoders[index_of(call)].data(), 912);
        return 0;
    });
    engine.answer(0x5445, [&c](const TestEngine::Call&, uint8_t*) { return c.decoder_answer; });
}

}  // namespace settings_test
