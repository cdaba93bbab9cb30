// What the main window's in-process tests share: the streaming windows'
// host and notification centre, a test engine on the engine control signal,
// the main window opened as the program opens it, the notices it gave (the
// tray's balloons: the tests have no session bus, so every notice takes the
// balloon road and is logged), and the core's reports posted as the engine
// and the peers post them.
#pragma once

#include <glib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deam_service_control.h"
#include "engine_messages.h"
#include "net/binding_records.h"
#include "services/keep_awake.h"
#include "services/tests/test_engine.h"
#include "streaming_fixture.h"
#include "tests/log_fields.h"
#include "windows/front_window.h"
#include "windows/gui_thread.h"

namespace front_test {

using namespace streaming_test;

// The balloons logged so far ("title: text"), written on whichever thread
// logs and read on the test's.
class Balloons {
public:
    static Balloons& instance()
    {
        static Balloons one;
        return one;
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.clear();
    }

private:
    Balloons()
    {
        // Once per process: GLib refuses a second writer.
        g_log_set_writer_func(&Balloons::record, this, nullptr);
    }
    static GLogWriterOutput record(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer self)
    {
        const auto logged = shell_test::read_log_fields(fields, n);
        if (logged.domain == "velmora-tray") {
            auto* balloons = static_cast<Balloons*>(self);
            std::lock_guard<std::mutex> lock(balloons->mutex_);
            balloons->shown_.push_back(logged.message);
            return G_LOG_WRITER_HANDLED;
        }
        return g_log_writer_default(level, fields, n, nullptr);
    }

    std::mutex mutex_;
    std::vector<std::string> shown_;
};

// A binding report of the engine (0x8105 viewer connected, 0x810A closed,
// ...) for channel with peer, of the binding with that sequence id.
inline void post_binding(uint32_t code, const ZTRawName& channel, const ZTRawName& peer, int32_t kind,
                         const char* sequence_id = "bnd.seq.00000000000000bb")
{
    engine_session_desc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.kind = kind;
    desc.addresses.address[engine_address_channel] = id_of(channel);
    desc.addresses.address[engine_address_node] = id_of(peer);
    desc.addresses.address[engine_address_sequence] = id_of(core_rig::raw(sequence_id));
    post_event(code, &desc, sizeof desc);
}

constexpr uint32_t event_viewer_connected = 0x8105;

// An error report of the engine: 0x1100 error, 0x1101 start failure, 0x1102
// decoder failure.
inline void post_error(uint32_t code, const std::string& text)
{
    engine_error_record record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.text, text.data(), std::min(text.size(), sizeof record.text - 1));
    post_event(code, &record, sizeof record);
}

// A stream of this node's sending side (value 0) or a received one (1).
inline void post_stream(uint32_t code, const char* stream_name, int32_t side)
{
    engine_stream_event record;
    std::memset(&record, 0, sizeof record);
    record.value[2] = side; // the descriptor's first value
    record.stream = id_of(core_rig::raw(stream_name));
    post_event(code, &record, sizeof record);
}

inline void post_source_changed(int32_t kind, int32_t removed, const ZTRawName& source)
{
    auto record = std::make_unique<engine_source_event>();
    std::memset(record.get(), 0, sizeof *record);
    record->media = kind;
    record->removed = removed;
    record->source = id_of(source);
    post_event(engine_event_sources_changed, record.get(), sizeof *record);
}

// A listener of the centre behind the window: the centre calls its
// listeners in order, report by report, so once the probe has seen a value
// report, the window's overrides have taken every report posted before it.
class CentreProbe : public IZTCenterNotify {
public:
    void value_event(const uint8_t* payload) override
    {
        uint64_t n = 0;
        std::memcpy(&n, payload, sizeof n);
        seen = n;
    }
    std::atomic<uint64_t> seen{0};
};

class FrontWindowTest : public StreamingWindows {
protected:
    void SetUp() override
    {
        StreamingWindows::SetUp();
        Balloons::instance().clear();
        ASSERT_TRUE(engine.connected());
        window = open_window<FrontWindow>(handle(), {});
        ASSERT_TRUE(window);
        // The start watchdog and the notices step are not these tests'.
        window->start_tick.disconnect();
        ZTCenterNotify::instance()->add_listener(probe);
    }
    void TearDown() override
    {
        ZTCenterNotify::instance()->remove_listener(probe);
        StreamingWindows::TearDown();
        ZTConfig::instance()->broadcast_channels = 0;
    }

    // Runs the main loop until every report posted so far from this thread
    // to the GUI thread has been handled (posts run in order).
    static void drain()
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        windows_detail::post_to_default_context([done] { *done = true; });
        ASSERT_TRUE(window_test::wait_until([&] { return done->load(); })) << "waited for the main loop";
    }
    // Runs a listener call on a thread of its own, as a service calls it,
    // and then drains what it posted.
    template <class Call> static void from_service_thread(Call call)
    {
        std::thread(call).join();
        drain();
    }
    // Waits until the window took every report posted so far and the GUI
    // thread handled what it posted for them.
    void settle_reports()
    {
        const uint64_t n = ++probes_;
        std::vector<uint8_t> payload(64, 0);
        std::memcpy(payload.data(), &n, sizeof n);
        post_event(center_event_value, payload.data(), payload.size());
        ASSERT_TRUE(window_test::wait_until([&] { return probe->seen.load() == n; })) << "waited for the centre";
        drain();
    }
    // Takes the notices step back when a discovery state armed it: true
    // when it was armed.
    bool disarm_notices()
    {
        const bool armed = window->start_notices.connected();
        window->start_notices.disconnect();
        return armed;
    }
    // Waits until n balloons were shown; false at the deadline.
    static bool balloons_reach(size_t n)
    {
        return window_test::wait_until([n] { return Balloons::instance().all().size() >= n; });
    }
    static std::vector<std::string> balloons() { return Balloons::instance().all(); }
    static unsigned holders() { return ZTDisplay::instance()->holders(); }

    core_rig::TestEngine engine;
    std::shared_ptr<FrontWindow> window;
    std::shared_ptr<CentreProbe> probe = std::make_shared<CentreProbe>();
    uint64_t probes_ = 0;
};

}  // namespace front_test
