// links: windows
// The settings dialog from its construction until it is shown, beside one
// read of the settings file it fills from. The engine is a handler on the
// engine control signal (the tests' catalogue) offering two microphones,
// two displays of `modes` capture modes each and three video decoders; the
// stored display and its last mode are preselected, and preselecting the
// resolution reads the settings file once per mode row.
//   settings_load        AppSettingsManager::load_settings of the stored file
//   dialog_shown/modes:N create_window<SettingsDialog> until the dialog is
//                        mapped (a "map" emission hook takes the time and
//                        answers "Cancel"; closing is not timed)
//   dialog_clicked/peers:N
//                        the click on the main window's settings button (the
//                        same create_window) arriving at a moment drawn
//                        within the avatar pace's interval, until the dialog
//                        is mapped, while N peers each announce a new
//                        picture every 10 ms to three windows that draw
//                        them as the main window's tiles do (the main
//                        window every peer, the video and information
//                        windows the first; each through its own
//                        AvatarRedrawPace and the shared avatar decoder,
//                        at 160 x 160). The picture is the
//                        one of avatar/tests/picture_bombs.h and an ordinary
//                        1024 x 1024 camera picture that the header check
//                        lets through and that decodes slowest here (named
//                        on stderr). peers:0 is the idle reference of the
//                        same run.
//   watched/windows:W/changes:C
//                        one peer, known to the notification centre as the
//                        core reports it, announcing a new picture every
//                        10 ms (C = 1; C = 0: never), with the main window's
//                        tile drawn as the main window draws it (its
//                        AvatarRedrawPace and the shared avatar decoder, at
//                        160 x 160), and with W = 1 the real video window
//                        open on the peer (connecting: its picture spins)
//                        and its real information window. windows:0 is the
//                        main window alone, changes:0 the windows' own cost.
//                        Each iteration runs the main loop for 5 s.
// Counters of dialog_clicked and watched: worst_ms, the slowest click;
// gui_thread_pct, the GUI thread's processor time over the row's time;
// decoded_per_s, the pictures the decoder finished.
// Counter engine_calls: engine control calls per opening.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include <glibmm/main.h>
#include <gtk/gtk.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "avatar/avatar.h"
#include "avatar/avatar_decoder.h"
#include "avatar/avatar_header.h"
#include "avatar/avatar_pace.h"
#include "avatar/tests/picture_bombs.h"
#include "deam_host.h"
#include "deam_service_control.h"
#include "gtk_bench.h"
#include "own_xvfb.h"
#include "services/runtime_config.h"
#include "services/session.h"
#include "settings/settings_manager.h"
#include "window/application.h"
#include "runtime/netxid.h"
#include "services/center_notify.h"
#include "services/tests/test_engine.h"
#include "window/window_factory.h"
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"
#include "windows/settings_dialog.h"
#include "windows/statistic_window.h"
#include "windows/video_window.h"
#include "windows/tests/settings_catalogue.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bytes = std::vector<uint8_t>;

Glib::RefPtr<ZUApplication> bench_app;
settings_test::Catalogue catalogue;
clock_type::time_point mapped_at;

// A 32-byte name: the text, zero-padded.
ZTRawName name_of(const std::string& text)
{
    ZTRawName name{};
    std::copy_n(text.begin(), std::min(text.size(), name.size()), name.begin());
    return name;
}

ZTRawName id_of(uint8_t byte)
{
    ZTRawName id;
    id.fill(byte);
    return id;
}

netvideo_mode nth_mode(int i)
{
    return {uint32_t(640 + 32 * i), uint32_t(480 + 18 * i), 60, 1};
}

// Two displays of `modes` complete modes, the stored one the last of
// display 1; the file saved with them.
bool offer(int modes)
{
    catalogue = {};
    catalogue.audio = {{"Microphone", id_of(0xA1)}, {"Headset", id_of(0xA2)}};
    catalogue.video = {{"Display 1", id_of(0xB1)}, {"Display 2", id_of(0xB2)}};
    for (const uint8_t display : {0xB1, 0xB2})
        for (int i = 0; i < modes; ++i)
            catalogue.modes[id_of(display)].push_back(nth_mode(i));
    catalogue.decoders = {settings_test::decoder(0, 1, "auto", "H264", {}, {}),
                          settings_test::decoder(2, 1, "VA-API", "H264", {1920, 1080, 60, 1}, {4096, 2304, 60, 1}),
                          settings_test::decoder(1, 2, "libav", "VP9X", {3840, 2160, 30, 1}, {0, 0, 0, 0})};
    auto settings = std::make_shared<AppSettings>();
    *settings->audio_device = ZTXMLUUIDObject(id_of(0xA2));
    *settings->video_device = ZTXMLUUIDObject(id_of(0xB1));
    *settings->video_resolution = ZTXMLResolutionObject(nth_mode(modes - 1));
    *settings->video_decoder = ZTXMLNumberObject(2);
    return save_app_settings(settings) == 0;
}

// The dialog mapped: the time, and "Cancel" once its run's loop turns.
gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer)
{
    GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_DIALOG(object) && GTK_IS_BUILDABLE(object)) {
        const char* name = gtk_buildable_get_name(GTK_BUILDABLE(object));
        if (name && std::string(name) == "settings_dialog") {
            mapped_at = clock_type::now();
            GtkDialog* dialog = GTK_DIALOG(object);
            g_idle_add_full(G_PRIORITY_HIGH,
                            [](gpointer d) {
                                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                                return G_SOURCE_REMOVE;
                            },
                            g_object_ref(dialog), g_object_unref);
        }
    }
    return TRUE;
}

using gtk_bench::drain;

void SettingsLoad(benchmark::State& state)
{
    if (!offer(40)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    DiskIO disk;
    VelmoraAppPath paths;
    for (auto _ : state)
        benchmark::DoNotOptimize(AppSettingsManager::instance()->load_settings(disk, paths));
}

void DialogShown(benchmark::State& state)
{
    const int modes = int(state.range(0));
    if (!offer(modes)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    settings_test::TestEngine engine;
    settings_test::serve(engine, catalogue);
    size_t calls = 0;
    for (auto _ : state) {
        const size_t before = engine.calls().size();
        mapped_at = {};
        const auto start = clock_type::now();
        const auto dialog = create_window<SettingsDialog>(bench_app, {}, WindowKey{});
        if (!dialog || mapped_at == clock_type::time_point{}) {
            state.SkipWithError("the dialog was not shown");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(mapped_at - start).count());
        calls = engine.calls().size() - before;
        drain();
    }
    state.counters["engine_calls"] = double(calls);
}

// The pictures a hostile peer may send that the header check lets through
// to the decoder: the hostile pictures and an ordinary 1024 x 1024 camera
// picture. A peer changes its picture by one comment (JPEG) or text chunk
// (PNG) holding a counter, which the check lets through too.
bytes camera_picture()
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 1024, 1024);
    for (int y = 0; y < 1024; ++y) {
        guint8* row = picture->get_pixels() + y * picture->get_rowstride();
        for (int x = 0; x < 1024; ++x) {
            row[x * 3] = uint8_t(x / 4);
            row[x * 3 + 1] = uint8_t(y / 4);
            row[x * 3 + 2] = ((x / 8 + y / 8) % 2) ? 0xe0 : 0x20;
        }
    }
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, "jpeg", {"quality"}, {"90"});
    bytes out(data, data + size);
    g_free(data);
    return out;
}

bytes variant(const bytes& picture, uint32_t counter)
{
    bytes mark;
    picture_bombs::put32(mark, counter);
    bytes out;
    if (picture.size() > 2 && picture[0] == 0xff && picture[1] == 0xd8) {
        out.assign(picture.begin(), picture.begin() + 2);
        const bytes comment = picture_bombs::jpeg_segment(0xfe, mark);
        out.insert(out.end(), comment.begin(), comment.end());
        out.insert(out.end(), picture.begin() + 2, picture.end());
    } else {
        // After the signature and the header chunk.
        const size_t after_header = 8 + 12 + 13;
        out.assign(picture.begin(), picture.begin() + after_header);
        bytes text{'n', 0};
        text.insert(text.end(), mark.begin(), mark.end());
        const bytes chunk = picture_bombs::png_chunk("tEXt", text);
        out.insert(out.end(), chunk.begin(), chunk.end());
        out.insert(out.end(), picture.begin() + after_header, picture.end());
    }
    return out;
}

bool passes(const bytes& picture)
{
    return avatar_header_decodable(read_avatar_header(picture.data(), picture.size()));
}

struct WorstPicture {
    std::string name;
    bytes data;
    double decode_ms = 0;
};

// The picture that passes, changed too, whose decoding takes longest here,
// best of three.
const WorstPicture& worst_picture()
{
    static const WorstPicture worst = [] {
        std::vector<picture_bombs::picture_bomb> candidates = picture_bombs::all_picture_bombs();
        candidates.push_back({"camera.jpg", camera_picture(), false});
        WorstPicture found;
        for (const auto& candidate : candidates) {
            if (!passes(candidate.data) || !passes(variant(candidate.data, 1)))
                continue;
            double best = 1e9;
            for (int i = 0; i < 3; ++i) {
                const auto start = clock_type::now();
                benchmark::DoNotOptimize(decode_avatar_picture(candidate.data.data(), candidate.data.size()));
                best = std::min(best, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
            }
            if (best > found.decode_ms)
                found = {candidate.name, candidate.data, best};
        }
        std::fprintf(stderr, "bench_settings_dialog: the worst picture that passes is %s, %.1f ms to decode\n",
                     found.name.c_str(), found.decode_ms);
        return found;
    }();
    return worst;
}

// The GUI thread's processor time.
double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// `peers` peers each announcing a new variant of the worst picture every
// 10 ms, from a thread of their own as the notification centre does, to
// three windows that draw their peers as the main window's tiles do: the
// main window every peer, the video and information windows the first.
// Each window draws through its own AvatarRedrawPace, with the picture
// decoded by the shared avatar decoder, and again at 160 x 160 when the
// decoder has it.
class PictureFlood {
public:
    explicit PictureFlood(int peers) : picture_(worst_picture().data)
    {
        for (int p = 0; p < peers; ++p) {
            ZTRawName node = id_of(uint8_t(0x40 + p));
            const ZTRawName name = name_of("Peer " + std::to_string(p));
            sessions_.emplace(node, std::make_shared<ZTSession>(node.data(), name.data()));
        }
        for (int window = 0; window < 3; ++window)
            paces_[window] = std::make_unique<AvatarRedrawPace>([this, window](const ZTRawName& node) {
                if (shows(window, node))
                    draw(node);
            });
        decoded_ = AvatarDecoder::instance().signal_decoded().connect(
            [this](const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>& picture) {
                ++decoded_count_;
                if (const auto found = sessions_.find(node); found != sessions_.end())
                    for (int window = 0; window < 3; ++window)
                        if (shows(window, node))
                            benchmark::DoNotOptimize(draw_node_avatar(*found->second, picture, 160, 160));
            });
        announcer_ = std::thread([this] { announce(); });
    }
    ~PictureFlood()
    {
        stopping_ = true;
        announcer_.join();
        decoded_.disconnect();
        drain();
        for (const auto& [node, session] : sessions_)
            AvatarDecoder::instance().forget(node);
    }
    size_t decoded() const { return decoded_count_; }

private:
    void announce()
    {
        const ZTRawName avatar_field = name_of("node.avatar.field");
        uint32_t counter = 0;
        while (!stopping_) {
            for (const auto& [node, session] : sessions_) {
                parse_node_fields(*session, avatar_field.data(), ZTBuffer(variant(picture_, ++counter)));
                windows_detail::post_to_default_context([this, node = node] {
                    for (auto& pace : paces_)
                        pace->changed(node);
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The main window (0) shows every peer, the video and information
    // windows (1, 2) the first.
    bool shows(int window, const ZTRawName& node) const { return window == 0 || node == sessions_.begin()->first; }
    void draw(const ZTRawName& node)
    {
        if (const auto found = sessions_.find(node); found != sessions_.end())
            benchmark::DoNotOptimize(render_node_avatar_decoded(*found->second, 160, 160));
    }

    const bytes picture_;
    std::map<ZTRawName, std::shared_ptr<ZTSession>> sessions_;
    std::unique_ptr<AvatarRedrawPace> paces_[3];
    sigc::connection decoded_;
    std::thread announcer_;
    std::atomic<bool> stopping_ = false;
    size_t decoded_count_ = 0;
};

// Runs the main loop for `ms` milliseconds.
void run_for(int ms)
{
    // Blocking between events, as the program's loop does: the GUI
    // thread's share is what the events cost, not a spinning wait.
    bool over = false;
    Glib::signal_timeout().connect_once([&] { over = true; }, unsigned(ms));
    const auto context = Glib::MainContext::get_default();
    while (!over)
        context->iteration(true);
}

void DialogClicked(benchmark::State& state)
{
    if (!offer(40)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    settings_test::TestEngine engine;
    settings_test::serve(engine, catalogue);
    const int peers = int(state.range(0));
    if (peers && worst_picture().data.empty()) {
        state.SkipWithError("no hostile picture passes the header check");
        return;
    }
    std::unique_ptr<PictureFlood> flood;
    if (peers)
        flood = std::make_unique<PictureFlood>(peers);
    const auto started = clock_type::now();
    const double cpu_started = thread_cpu_seconds();
    std::mt19937 draw_moment(7);
    std::uniform_int_distribution<int> moment(0, int(avatar_redraw_interval_ms) - 1);
    double worst = 0;
    for (auto _ : state) {
        run_for(600);  // every pace busy
        mapped_at = {};
        const int delay = moment(draw_moment);
        const auto due = clock_type::now() + std::chrono::milliseconds(delay);
        bool shown = false;
        bool clicked = false;
        Glib::signal_timeout().connect_once(
            [&] {
                shown = bool(create_window<SettingsDialog>(bench_app, {}, WindowKey{}));
                clicked = true;
            },
            unsigned(delay));
        const auto context = Glib::MainContext::get_default();
        while (!clicked)
            context->iteration(true);
        if (!shown || mapped_at == clock_type::time_point{}) {
            state.SkipWithError("the dialog was not shown");
            return;
        }
        const double spent = std::chrono::duration<double>(mapped_at - due).count();
        worst = std::max(worst, spent);
        state.SetIterationTime(spent);
        drain();
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    state.counters["worst_ms"] = worst * 1000;
    state.counters["gui_thread_pct"] = 100 * (thread_cpu_seconds() - cpu_started) / wall;
    if (flood)
        state.counters["decoded_per_s"] = double(flood->decoded()) / wall;
}

// A core event's payload, written at byte offsets.
struct EventPayload {
    explicit EventPayload(size_t size) : data(size, 0) {}
    EventPayload& text(size_t offset, const bytes& text)
    {
        if (data.size() < offset + text.size())
            data.resize(offset + text.size());
        std::copy(text.begin(), text.end(), data.begin() + long(offset));
        return *this;
    }
    EventPayload& size(size_t offset, uint64_t value)
    {
        std::memcpy(data.data() + offset, &value, sizeof value);
        return *this;
    }
    EventPayload& id(size_t offset, const std::string& name)
    {
        netxid x{};
        const ZTRawName raw = name_of(name);
        std::memcpy(x.raw, raw.data(), raw.size());
        netxid_normalize(&x);
        std::memcpy(data.data() + offset, &x, sizeof x);
        return *this;
    }
    void post(uint32_t code) const { deam_post_event(code, data.data(), data.size()); }
    std::vector<uint8_t> data;
};

void post_field(const std::string& node, const std::string& field, const bytes& value)
{
    EventPayload(280).id(0, node).id(136, field).size(272, value.size()).text(280, value).post(0x8102);
}

// The main window's tile of the peer, drawn as the main window draws it.
class TileOfPeer : public IZTCenterNotify, public std::enable_shared_from_this<TileOfPeer> {
public:
    explicit TileOfPeer(const ZTRawName& node)
        : node_(node), pace_([this](const ZTRawName&) { draw(); })
    {
        decoded_ = AvatarDecoder::instance().signal_decoded().connect(
            [this](const ZTRawName& node, const Glib::RefPtr<Gdk::Pixbuf>& picture) {
                ++decoded;
                if (const auto session = ZTCenterNotify::instance()->find_session(node.data()); node == node_ && session)
                    benchmark::DoNotOptimize(draw_node_avatar(*session, picture, 160, 160));
            });
    }
    ~TileOfPeer() override { decoded_.disconnect(); }
    void node_property_changed(ZTSession& session, const uint8_t*, const ZTBuffer&) override
    {
        if (session.node_id() == node_)
            post_to_gui(weak_from_this(), [](TileOfPeer& tile) { tile.pace_.changed(tile.node_); });
    }
    size_t decoded = 0;

private:
    void draw()
    {
        if (const auto session = ZTCenterNotify::instance()->find_session(node_.data()))
            benchmark::DoNotOptimize(render_node_avatar_decoded(*session, 160, 160));
    }
    const ZTRawName node_;
    AvatarRedrawPace pace_;
    sigc::connection decoded_;
};

void Watched(benchmark::State& state)
{
    const bool windows = state.range(0) != 0;
    const bool changes = state.range(1) != 0;
    if (worst_picture().data.empty()) {
        state.SkipWithError("no hostile picture passes the header check");
        return;
    }
    core_rig::TestEngine engine;
    const auto centre = ZTCenterNotify::instance();
    ZTConfig::instance()->instance_id.fill(0xEE);
    const std::string node = "watched-peer";
    const std::string channel = "p2p.bnd.00000000.chnl";
    // The peer as the core reports it: its node, its name and an endpoint.
    EventPayload(272).id(0, node).id(136, node + ".i").post(0x8100);
    post_field(node, "node.userid.field", {'P', 'e', 'e', 'r'});
    EventPayload(420).id(0, node).id(136, "ep1").size(408, 0x0100000A).post(0x8103);
    const auto context = Glib::MainContext::get_default();
    const auto give_up = clock_type::now() + std::chrono::seconds(60);
    while (!centre->find_session(name_of(node).data()) && clock_type::now() < give_up)
        context->iteration(false);
    if (!centre->find_session(name_of(node).data())) {
        state.SkipWithError("the peer's session never came");
        return;
    }
    const auto tile = std::make_shared<TileOfPeer>(name_of(node));
    centre->add_listener(tile);
    std::shared_ptr<VideoWindow> video;
    std::shared_ptr<StatisticWindow> information;
    if (windows) {
        video = create_window<VideoWindow>(bench_app, {});
        if (video) {
            video->channel_name = name_of(channel);
            video->peer_id = name_of(node);
        }
        information = IncomingWindowsManager::instance()->create_window(bench_app, "Information", name_of(node),
                                                                         name_of(channel), statistic_kind_information);
        if (!video || show_window<VideoWindow>(bench_app, video) != 0 || !information) {
            state.SkipWithError("the video or information window did not open");
            return;
        }
    }
    std::atomic<bool> stopping = false;
    std::thread announcer;
    if (changes)
        announcer = std::thread([&] {
            uint32_t counter = 0;
            while (!stopping) {
                post_field(node, "node.avatar.field", variant(worst_picture().data, ++counter));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    run_for(600);  // every pace busy
    const auto started = clock_type::now();
    const double cpu_started = thread_cpu_seconds();
    const size_t decoded_before = tile->decoded;
    for (auto _ : state)
        run_for(5000);
    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    state.counters["gui_thread_pct"] = 100 * (thread_cpu_seconds() - cpu_started) / wall;
    state.counters["decoded_per_s"] = double(tile->decoded - decoded_before) / wall;
    stopping = true;
    if (announcer.joinable())
        announcer.join();
    if (video)
        video->hide();
    if (information)
        information->hide();
    centre->remove_listener(tile);
    drain();
    // The peer goes with its only endpoint.
    EventPayload(420).id(0, node).id(136, "ep1").post(0x8104);
    run_for(200);
    AvatarDecoder::instance().forget(name_of(node));
}

BENCHMARK(SettingsLoad)->Name("settings_load")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DialogShown)
    ->Name("dialog_shown")
    ->ArgName("modes")
    ->Arg(40)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);
BENCHMARK(DialogClicked)
    ->Name("dialog_clicked")
    ->ArgName("peers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(6)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

BENCHMARK(Watched)
    ->Name("watched")
    ->ArgNames({"windows", "changes"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    // The settings folder of this run only; GLib reads the variable once.
    char folder[] = "/tmp/bench-settings-dialog-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("bench_settings_dialog: mkdtemp");
        return 1;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const pid_t xvfb = xvfb_unless_display("bench_settings_dialog");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // The daemon host carries the settings channel; the context the
    // commands.
    if (deam_start(0) < 0 || deam_context_create() != netresult_ok) {
        std::fprintf(stderr, "bench_settings_dialog: the daemon host did not start\n");
        stop_xvfb(xvfb);
        return 1;
    }
    ZTConfig::instance()->streamer_role = 1;
    ZTConfig::instance()->pipewire_capture = 0;
    // The widget class holds its signals once it is made: before any
    // widget, "map" is found only with the class referenced.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
    gtk_bench::run_in_application(bench_app, &argc, argv);
    AvatarDecoder::instance().stop();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    stop_xvfb(xvfb);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
