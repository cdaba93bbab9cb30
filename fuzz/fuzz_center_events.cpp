// links: appservices
// Core events reach the notification centre with any code and any payload,
// and peer events in any order. Input: records of a code selector byte (an
// index into the codes the centre reads, or with its top bit a raw 16-bit
// code that follows), a 16-bit length and that many payload bytes. A
// listener reads every argument of every slot it gets; nothing is read past
// a payload, and every session the centre keeps is consistent.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "services/center_notify.h"

namespace {

const uint16_t codes[] = {0x1100, 0x1101, 0x1102, 0x1408, 0x1409, 0x140C, 0x140D, 0x1410, 0x1411,
                          0x1412, 0x1413, 0x1414, 0x1415, 0x1416, 0x1900, 0x1906, 0x1907, 0x1908,
                          0x1909, 0x8000, 0x8100, 0x8101, 0x8102, 0x8103, 0x8104, 0x8105, 0x8106,
                          0x8107, 0x8108, 0x8109, 0x810A, 0x810B, 0x810C, 0x190A};

volatile uint64_t sink;

void touch(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += b[i];
    sink = sink + sum;
}

void touch(const std::string& s)
{
    touch(s.data(), s.size());
}

void touch(ZTSession& s)
{
    touch(s.display_name());
    touch(s.display_suffix());
    touch(s.initials());
    touch(s.status());
    sink = sink + s.avatar_hash() + s.channels().size() + s.endpoints().size() + s.avatar().payload.size();
}

void touch(const ZTMediaBindDescriptor& d)
{
    touch(&d.channel_name, 128);
    touch(d.text);
}

class Reader : public IZTCenterNotify {
public:
    void node_appeared(ZTSession& s) override { touch(s); }
    void node_gone(ZTSession& s) override { touch(s); }
    void node_property_changed(ZTSession& s, const uint8_t* field, const ZTBuffer& value) override
    {
        touch(s);
        touch(field, 32);
        touch(value.payload.data(), value.payload.size());
    }
    void discovery_state_changed(int32_t state) override { sink = sink + state; }
    void address_reported(const ZTNetAddress* a) override { touch(a, sizeof *a); }
    void interface_listed(const ZTNetInterface& i) override { iface(i); }
    void interface_opened(const ZTNetInterface& i) override { iface(i); }
    void interface_closed(const ZTNetInterface& i) override { iface(i); }
    void stream_started(const ZTMediaStreamDescriptor& d) override { touch(&d, sizeof d); }
    void stream_stopped(const ZTMediaStreamDescriptor& d) override { touch(&d, sizeof d); }
    void stream_rotation_changed(const uint8_t* name, int32_t r) override
    {
        touch(name, 32);
        sink = sink + r;
    }
    void channel_statistics(const ZTMediaChannelInfo& i) override
    {
        touch(i.binding);
        sink = sink + i.audio_send_bytes + i.video_receive_bytes + i.connected_ms;
    }
    void total_statistics(const ZTMediaTotalInfo& t) override { sink = sink + t.bindings + t.elapsed_ms; }
    void viewer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void streamer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void bind_refused(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void bind_failed(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void bind_stopping(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void bind_closed(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void peer_broadcast_started(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void peer_broadcast_stopped(ZTSession& s, const ZTMediaBindDescriptor& d) override { bind(s, d); }
    void evaluate_results(const ZTEvaluateResults& r) override
    {
        sink = sink + r.audio_tests.size() + r.video_tests.size() + r.audio_format.rate;
    }
    void audio_format_detected(const netaudio_format* f, uint32_t fourcc) override
    {
        touch(f, sizeof *f);
        sink = sink + fourcc;
    }
    void video_format_detected(const netvideo_mode* m, uint32_t fourcc) override
    {
        touch(m, sizeof *m);
        sink = sink + fourcc;
    }
    void source_changed(int32_t a, int32_t b, int32_t c, const uint8_t* name, const std::string& text) override
    {
        sink = sink + a + b + c;
        touch(name, 32);
        touch(text);
    }
    void value_event(const uint8_t*) override {}
    void error_occurred(const std::string& t) override { touch(t); }
    void start_failed(const std::string& t) override { touch(t); }
    void decoder_failed(const std::string& t) override { touch(t); }
    void identity_refused(const uint8_t* node_id, const std::string& name) override
    {
        touch(node_id, 32);
        touch(name);
    }

private:
    static void iface(const ZTNetInterface& i)
    {
        touch(i.name);
        touch(i.description);
        sink = sink + i.id;
    }
    static void bind(ZTSession& s, const ZTMediaBindDescriptor& d)
    {
        touch(s);
        touch(d);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto center = [] {
        auto c = ZTCenterNotify::instance();
        c->add_listener(std::make_shared<Reader>());
        return c;
    }();
    size_t at = 0;
    while (size - at >= 3) {
        uint32_t code = codes[data[at] % std::size(codes)];
        size_t head = 1;
        if (data[at] & 0x80) {
            code = data[at + 1] | (data[at + 2] << 8);
            head = 3;
        }
        if (size - at < head + 2)
            break;
        size_t length = data[at + head] | (data[at + head + 1] << 8);
        at += head + 2;
        length = std::min(length, size - at);
        // An exact copy, so that a read past the payload is caught.
        std::vector<uint8_t> payload(data + at, data + at + length);
        center->on_event(static_cast<int32_t>(code), payload);
        at += length;
    }
    // Every session of the list answers its readers, whatever it was fed.
    for (const auto& s : center->sessions())
        touch(*s);
    // Peers left behind would make every later input slower: end them.
    for (const auto& s : center->sessions()) {
        std::vector<uint8_t> pair(272, 0);
        std::memcpy(pair.data(), s->node_id().data(), 32);
        center->on_event(0x8101, pair);
    }
    return 0;
}
