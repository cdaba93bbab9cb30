// window_harness: the program's start without its main window, for the
// tests that run copies of the program against each other. It brings the
// core up as the program does (start values, core start, theme) and then
// plays one side of a connection as the main window will:
//
//   window_harness viewer NAME [gl]
//                                registers the receiving side's virtual
//                                sources at each core start, then opens a
//                                video window for the first peer whose
//                                display name is NAME, on its main channel,
//                                once that peer appears, and its information
//                                window beside it; with "gl" its video is
//                                drawn through GL (on Mesa's software
//                                renderer), whose branch has a colour
//                                balance, instead of the plain X sink;
//   window_harness streamer      binds the channel of every viewer that
//                                binds to this copy (kind 2), opens its
//                                incoming-connection window and unbinds the
//                                channel when the binding closes.
//
// It writes one line per step on stdout ("started", preceded on a streamer
// by "video-encoder ID" for each usable video encoder, "video-window-opening"
// and then "video-window 0",
// "bound NAME", "unbound NAME", "video-window-gone"; and what can end a
// window: "node-gone NAME", "bind-refused NAME", "bind-failed-report NAME",
// a viewer's "bind-closed NAME") for the test to wait on, and ends on SIGTERM or SIGINT. A line "widgets" on stdin answers, for
// every mapped window, with a line
//   window WINDOW-ID X11-ID X Y WIDTH HEIGHT TITLE
// and one line per visible widget in it that is a label or has a builder id,
//   widget WINDOW-ID WIDGET-ID X Y WIDTH HEIGHT TEXT
// (builder ids, places on the screen, a label's text, a combo box's active
// row text, "on" or "off" for a check button), then a line "end".
//
// The settings dialog, as the side menu opens it, is worked through these
// lines on stdin, each acted on from the main loop as a user's input is:
//   settings                 opens it ("settings-shown" once it is mapped,
//                            "settings-closed" after its run, saving done);
//   settings-name NAME       a click on the name, NAME typed into the name
//                            input dialog and its "Ok" clicked; answers
//                            "settings-name TEXT" with the name shown then;
//   settings-picture PATH    PATH accepted in the picture chooser; answers
//                            "settings-picture 1", or 0 when it was refused;
//   settings-set ID N        row N of combo box ID, or check button ID on
//                            (N 1) or off (N 0); answers "settings-set ID";
//   settings-response N      ends the dialog with response N (-5 "Ok").
//
// The picture window, as the video window's "p" opens it (as a window of
// its own while no video window shows), is worked the same way:
//   picture NAME VALUE       the slider NAME ("brightness", "contrast",
//                            "saturation", "hue") moved to VALUE and let go,
//                            then the window closed; answers "picture NAME
//                            STORED" with the value the settings file holds
//                            then ("none" when it holds none).
#include <glib-unix.h>
#include <glibmm/main.h>
#include <gtkmm/buildable.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "dialogs/textinput_dialog.h"
#include "mmfw_types.h"
#include "program/velmora_app.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "services/deam_client.h"
#include "services/engine_wrappers.h"
#include "settings/storage.h"
#include "base/system_info.h"
#include "window/window_factory.h"
#include "windows/bcsh_window.h"
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"
#include "windows/settings_dialog.h"
#include "windows/video_window.h"

// X11's macros clash with the C++ bindings: after them.
#include <gdk/gdkx.h>

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    // With the machine's monotonic time on stderr, so two copies' logs line up.
    if (line != "end" && line.rfind("widget ", 0) != 0 && line.rfind("window ", 0) != 0)
        std::fprintf(stderr, "%.3f %s\n", static_cast<double>(g_get_monotonic_time()) / 1e6, line.c_str());
}

// The bytes and datagrams this namespace's veth0 has received, read through
// /proc so that it is the harness's own network namespace whatever /sys
// shows; -1 for both when there is no such device.
struct veth_counts {
    long long bytes = -1;
    long long packets = -1;
};

veth_counts veth_received()
{
    veth_counts counts;
    std::FILE* file = std::fopen("/proc/self/net/dev", "r");
    if (!file)
        return counts;
    char line[512];
    while (counts.bytes < 0 && std::fgets(line, sizeof line, file)) {
        const char* name = line + std::strspn(line, " ");
        if (std::strncmp(name, "veth0:", 6) == 0 && std::sscanf(name + 6, "%lld %lld", &counts.bytes, &counts.packets) != 2)
            counts = {};
    }
    std::fclose(file);
    return counts;
}

ZTRawName main_channel()
{
    ZTRawName name{};
    const char text[] = "p2p.bnd.00000000.chnl";
    std::memcpy(name.data(), text, sizeof text - 1);
    return name;
}

class Harness : public IZTCenterNotify, public IZTDeam, public std::enable_shared_from_this<Harness> {
public:
    Harness(Gtk::Application* app, bool viewer, std::string peer_name)
        : app_(app), viewer_(viewer), peer_name_(std::move(peer_name))
    {
    }

    // Daemon worker thread.
    void started() override
    {
        post_to_gui(weak_from_this(), [](Harness& h) {
            // Before any video window binds: the picture needs the outputs.
            if (h.viewer_) {
                const display_mode d = current_display_mode();
                add_receiving_sources(*ZTConfig::instance(),
                                      netvideo_mode{static_cast<uint32_t>(d.width), static_cast<uint32_t>(d.height),
                                                    static_cast<uint32_t>(d.rate_numerator),
                                                    static_cast<uint32_t>(d.rate_denominator)});
            } else {
                // What a codec table names this copy's video encoders by.
                for (const std::string& id : usable_video_encoder_ids())
                    say("video-encoder " + id);
            }
            say("started");
        });
    }

    // Notification centre's thread from here on.
    void node_appeared(ZTSession& session) override
    {
        if (!viewer_ || session.display_name() != peer_name_)
            return;
        post_to_gui(weak_from_this(), [id = session.node_id()](Harness& h) { h.open_video_window(id); });
    }

    void viewer_connected(ZTSession& session, const ZTMediaBindDescriptor& binding) override
    {
        if (viewer_ || binding.kind != 2)
            return;
        post_to_gui(weak_from_this(), [binding, name = session.display_name()](Harness& h) {
            binder_open_channel(binding.channel_name, binding.peer_id, binding.sequence_id, binding.kind);
            const bool bound = binder_bind(binding.channel_name);
            if (bound)
                IncomingWindowsManager::instance()->open(h.handle(), binding.channel_name);
            say(bound ? "bound " + name : "bind-failed " + name);
        });
    }

    // Each second's record of the viewer's binding, with the bytes and
    // datagrams its veth had received when the record arrived:
    // "statistics <connected ms> <bits> <veth bytes> <veth datagrams>". The
    // test judges the bit rate the information window shows against the
    // wire over the same records.
    void channel_statistics(const ZTMediaChannelInfo& info) override
    {
        if (!viewer_)
            return;
        const uint64_t bits = info.video_receive_bytes + info.audio_receive_bytes;
        const veth_counts wire = veth_received();
        report("statistics " + std::to_string(info.connected_ms) + " " + std::to_string(bits) + " " +
               std::to_string(wire.bytes) + " " + std::to_string(wire.packets));
    }

    // What ends a viewer's window, said for the test's failure reports.
    void node_gone(ZTSession& session) override { report("node-gone " + session.display_name()); }
    void bind_refused(ZTSession& session, const ZTMediaBindDescriptor&) override
    {
        report("bind-refused " + session.display_name());
    }
    void bind_failed(ZTSession& session, const ZTMediaBindDescriptor&) override
    {
        report("bind-failed-report " + session.display_name());
    }

    void bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding) override
    {
        if (viewer_) {
            report("bind-closed " + session.display_name());
            return;
        }
        post_to_gui(weak_from_this(), [binding, name = session.display_name()](Harness&) {
            binder_unbind(binding.channel_name, false);
            say("unbound " + name);
        });
    }

private:
    void report(std::string line)
    {
        post_to_gui(weak_from_this(), [line = std::move(line)](Harness&) { say(line); });
    }

    // A handle of its own on the application, which outlives the harness.
    Glib::RefPtr<Gtk::Application> handle() const
    {
        app_->reference();
        return Glib::RefPtr<Gtk::Application>(app_);
    }

    void open_video_window(const ZTRawName& peer_id)
    {
        const auto app = handle();
        // One video window, as the main window keeps it.
        if (raise_window<VideoWindow>(app, WindowKey{}))
            return;
        const auto window = create_window<VideoWindow>(app, {});
        if (!window)
            return;
        window->channel_name = main_channel();
        window->peer_id = peer_id;
        window->signal_hide().connect([] { say("video-window-gone"); });
        // Said before the window asks for its binding: the log's time of this
        // line comes before the binding's connected time starts.
        say("video-window-opening");
        const int shown = show_window<VideoWindow>(app, window);
        say("video-window " + std::to_string(shown));
        // The information window, as the video window's "i" opens it.
        if (shown == 0)
            IncomingWindowsManager::instance()->create_window(app, "Information", peer_id, main_channel(),
                                                              statistic_kind_information);
    }

    Gtk::Application* const app_;
    const bool viewer_;
    const std::string peer_name_;
};

// The builder id of a widget made from a document; "-" for others.
std::string builder_id(Gtk::Widget& widget)
{
    const char* id = gtk_buildable_get_name(GTK_BUILDABLE(widget.gobj()));
    return id && *id ? id : "-";
}

void say_widgets(Gtk::Widget& widget, Gtk::Window& window, const std::string& window_id, int x0, int y0)
{
    if (!widget.get_visible())
        return;
    const auto* label = dynamic_cast<Gtk::Label*>(&widget);
    if (label || builder_id(widget) != "-") {
        int x = 0;
        int y = 0;
        widget.translate_coordinates(window, 0, 0, x, y);
        std::string text = label ? label->get_text().raw() : "";
        if (auto* combo = dynamic_cast<Gtk::ComboBoxText*>(&widget))
            text = combo->get_active_text().raw();
        else if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(&widget))
            text = toggle->get_active() ? "on" : "off";
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        say("widget " + window_id + " " + builder_id(widget) + " " + std::to_string(x0 + x) + " " +
            std::to_string(y0 + y) + " " + std::to_string(widget.get_allocated_width()) + " " +
            std::to_string(widget.get_allocated_height()) + " " + text);
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
            say_widgets(*child, window, window_id, x0, y0);
}

// Answers "widgets" for every mapped window of the process.
void say_all_widgets()
{
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        if (!window->get_mapped() || !window->get_window())
            continue;
        int x0 = 0;
        int y0 = 0;
        window->get_window()->get_origin(x0, y0);
        say("window " + builder_id(*window) + " " + std::to_string(GDK_WINDOW_XID(window->get_window()->gobj())) +
            " " + std::to_string(x0) + " " + std::to_string(y0) + " " +
            std::to_string(window->get_allocated_width()) + " " + std::to_string(window->get_allocated_height()) +
            " " + window->get_title().raw());
        say_widgets(*window, *window, builder_id(*window), x0, y0);
    }
    say("end");
}

// The first widget with this builder id under widget.
Gtk::Widget* find_widget(Gtk::Widget& widget, const std::string& id)
{
    if (builder_id(widget) == id)
        return &widget;
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children())
            if (Gtk::Widget* found = find_widget(*child, id))
                return found;
    return nullptr;
}

// The settings dialog's lines. Each act runs from an idle call of the main
// loop, as a click would: the dialogs it opens run nested loops of their
// own, which this input's handler must not be inside.
class SettingsActs {
public:
    explicit SettingsActs(Gtk::Application* app) : app_(app) {}

    void act(const std::string& line)
    {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        Glib::signal_idle().connect_once([this, verb, rest] {
            if (verb == "settings")
                open();
            else if (const auto dialog = get_window<SettingsDialog>(handle(), WindowKey{}))
                act_on(*dialog, verb, rest);
            else
                say(verb + " no-dialog");
        });
    }

private:
    Glib::RefPtr<Gtk::Application> handle() const
    {
        app_->reference();
        return Glib::RefPtr<Gtk::Application>(app_);
    }

    void open()
    {
        // Said once the dialog is mapped; the run below returns only when it
        // closed.
        const auto closed = std::make_shared<bool>(false);
        Glib::signal_timeout().connect(
            [this, closed] {
                if (*closed)
                    return false;
                const auto dialog = get_window<SettingsDialog>(handle(), WindowKey{});
                if (!dialog || !dialog->get_mapped())
                    return true;
                say("settings-shown");
                return false;
            },
            20);
        create_window<SettingsDialog>(handle(), {}, WindowKey{});
        *closed = true;
        say("settings-closed");
    }

    void act_on(SettingsDialog& dialog, const std::string& verb, const std::string& rest)
    {
        if (verb == "settings-name") {
            // The name input dialog runs modally from the click: its entry
            // is filled and its "Ok" clicked once it shows.
            const auto ended = std::make_shared<bool>(false);
            Glib::signal_timeout().connect(
                [this, rest, ended] {
                    if (*ended)
                        return false;
                    const auto input = get_window<TextInputDialog>(handle(), WindowKey{});
                    if (!input || !input->get_mapped())
                        return true;
                    input->textinput_entry->set_text(rest);
                    input->ok_button->clicked();
                    return false;
                },
                20);
            dialog.on_profile_clicked();
            *ended = true;
            say("settings-name " + dialog.velname_label->get_text().raw());
        } else if (verb == "settings-picture") {
            say(std::string("settings-picture ") + (dialog.take_avatar_file(rest) ? "1" : "0"));
        } else if (verb == "settings-set") {
            std::istringstream words(rest);
            std::string id;
            int value = 0;
            words >> id >> value;
            Gtk::Widget* widget = find_widget(dialog, id);
            if (auto* combo = dynamic_cast<Gtk::ComboBox*>(widget))
                combo->set_active(value);
            else if (auto* toggle = dynamic_cast<Gtk::ToggleButton*>(widget))
                toggle->set_active(value != 0);
            else
                id += " not-found";
            say("settings-set " + id);
        } else if (verb == "settings-response") {
            dialog.response(std::atoi(rest.c_str()));
        }
    }

    Gtk::Application* const app_;
};

// "picture NAME VALUE": the picture window's slider moved and let go as a
// user drags it, from the main loop as a click would be.
void set_picture_value(Gtk::Application* app, const std::string& rest)
{
    std::istringstream words(rest);
    std::string name;
    long long value = 0;
    words >> name >> value;
    size_t which = 0;
    while (which < picture_value_count && picture_values()[which].name != name)
        ++which;
    if (!words || which == picture_value_count) {
        say("picture " + name + " unknown");
        return;
    }
    app->reference();
    const Glib::RefPtr<Gtk::Application> handle(app);
    const auto video = get_window<VideoWindow>(handle, WindowKey{});
    if (video && video->get_visible())
        video->open_picture_adjustment();
    else if (!raise_window<BCSHWindow>(handle, WindowKey{}))
        open_window<BCSHWindow>(handle, {});
    const auto picture = get_window<BCSHWindow>(handle, WindowKey{});
    if (!picture) {
        say("picture " + name + " no-window");
        return;
    }
    const auto index = static_cast<picture_value_index>(which);
    picture->adjustment(index)->set_value(static_cast<double>(value));
    // Letting go of the slider stores it; the window then closes.
    picture->store_pending();
    picture->hide();
    DiskIO disk;
    VelmoraAppPath paths;
    const auto settings = AppSettingsManager::instance()->load_settings(disk, paths);
    const auto& stored = settings ? settings.get()->*picture_values()[index].field : nullptr;
    say("picture " + name + " " + (stored ? std::to_string(stored->value()) : "none"));
}

gboolean on_input(gint fd, GIOCondition condition, gpointer data)
{
    static std::string pending;
    static SettingsActs settings(static_cast<Gtk::Application*>(data));
    char buffer[256];
    const ssize_t got = (condition & G_IO_IN) ? read(fd, buffer, sizeof buffer) : 0;
    if (got <= 0)
        return G_SOURCE_REMOVE;
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line == "widgets")
            say_all_widgets();
        else if (line.rfind("settings", 0) == 0)
            settings.act(line);
        else if (line.rfind("picture ", 0) == 0)
            Glib::signal_idle().connect_once(
                [app = static_cast<Gtk::Application*>(data), rest = line.substr(8)] { set_picture_value(app, rest); });
    }
    return G_SOURCE_CONTINUE;
}

class HarnessApp : public VelmoraApp {
public:
    HarnessApp(bool viewer, std::string peer_name, bool gl)
        : VelmoraApp("toast_activated"), viewer_(viewer), peer_name_(std::move(peer_name)), gl_(gl)
    {
        // The "is busy" notices reach the copy's notification daemon.
        name_notifications();
    }

protected:
    void on_activate() override
    {
        // No window needs to be open for the copy to run.
        hold();
        const auto config = ZTConfig::instance();
        apply_start_values(*this, *config);
        if (gl_) {
            // GL in both processing rows too: the software decoder's
            // pictures are uploaded, and only the GL branch carries the
            // colour balance.
            config->video_consumer_pipe = MMFW_VAPI_GL;
            config->processing[0][video_consumer_column] = MMFW_VAPI_GL;
            config->processing[1][video_consumer_column] = MMFW_VAPI_GL;
        }
        harness_ = std::make_shared<Harness>(this, viewer_, peer_name_);
        ZTDeam::instance()->add_listener(harness_);
        ZTCenterNotify::instance()->add_listener(harness_);
        start_core();
        apply_theme_option(theme);
    }

private:
    const bool viewer_;
    const std::string peer_name_;
    const bool gl_;
    std::shared_ptr<Harness> harness_;
};

gboolean on_signal(gpointer data)
{
    static_cast<Gio::Application*>(data)->quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string role = argc > 1 ? argv[1] : "";
    const bool gl = role == "viewer" && argc == 4 && std::strcmp(argv[3], "gl") == 0;
    if (!(role == "streamer" && argc == 2) && !(role == "viewer" && (argc == 3 || gl))) {
        std::fprintf(stderr, "usage: window_harness viewer NAME [gl] | window_harness streamer\n");
        return 2;
    }
    if (gl) {
        // Mesa's software renderer, set before any GL context exists: there
        // is no GPU under Xvfb, and softpipe rather than llvmpipe, whose JIT
        // registers its unwind tables under the lock that the sanitizer
        // build's full-stack unwinding in malloc takes again.
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "softpipe", 1);
    }
    // A test program: the core's start on a loaded machine is waited for as
    // for a hang, not the program's half minute.
    deam_client_set_start_wait_for_test(240000);
    std::shared_ptr<HarnessApp> app(new HarnessApp(role == "viewer", argc >= 3 ? argv[2] : "", gl),
                                    [](HarnessApp* a) { a->unreference(); });
    ZTDeam::instance()->add_listener(app);
    g_unix_signal_add(SIGTERM, &on_signal, app.get());
    g_unix_signal_add(SIGINT, &on_signal, app.get());
    g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input,
                  static_cast<Gtk::Application*>(app.get()));
    // The role's words are the harness's own: the application sees none.
    const int code = app->run(1, argv);
    VelmoraApp::stop_core();
    return code;
}
