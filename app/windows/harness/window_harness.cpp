// window_harness: the program's start without its main window, for the
// tests that run copies of the program against each other. It brings the
// core up as the program does (start values, core start, theme) and then
// plays one side of a connection as the main window will:
//
//   window_harness viewer NAME   opens a video window for the first peer
//                                whose display name is NAME, on its main
//                                channel, once that peer appears;
//   window_harness streamer      binds the channel of every viewer that
//                                binds to this copy (kind 2) and unbinds
//                                it when the binding closes.
//
// It writes one line per step on stdout ("started", "video-window 0",
// "bound NAME", "unbound NAME", "video-window-gone") for the test to wait
// on, and ends on SIGTERM or SIGINT.
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "program/velmora_app.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "services/deam_client.h"
#include "window/window_factory.h"
#include "windows/gui_thread.h"
#include "windows/video_window.h"

namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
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
        post_to_gui(weak_from_this(), [](Harness&) { say("started"); });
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
        post_to_gui(weak_from_this(), [binding, name = session.display_name()](Harness&) {
            binder_open_channel(binding.channel_name, binding.peer_id, binding.sequence_id, binding.kind);
            say(binder_bind(binding.channel_name) ? "bound " + name : "bind-failed " + name);
        });
    }

    void bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding) override
    {
        if (viewer_)
            return;
        post_to_gui(weak_from_this(), [binding, name = session.display_name()](Harness&) {
            binder_unbind(binding.channel_name, false);
            say("unbound " + name);
        });
    }

private:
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
        say("video-window " + std::to_string(show_window<VideoWindow>(app, window)));
    }

    Gtk::Application* const app_;
    const bool viewer_;
    const std::string peer_name_;
};

class HarnessApp : public VelmoraApp {
public:
    HarnessApp(bool viewer, std::string peer_name)
        : VelmoraApp("toast_activated"), viewer_(viewer), peer_name_(std::move(peer_name))
    {
    }

protected:
    void on_activate() override
    {
        // No window needs to be open for the copy to run.
        hold();
        const auto config = ZTConfig::instance();
        apply_start_values(*this, *config);
        harness_ = std::make_shared<Harness>(this, viewer_, peer_name_);
        ZTDeam::instance()->add_listener(harness_);
        ZTCenterNotify::instance()->add_listener(harness_);
        start_core();
        apply_theme_option(theme);
    }

private:
    const bool viewer_;
    const std::string peer_name_;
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
    if (!(role == "streamer" && argc == 2) && !(role == "viewer" && argc == 3)) {
        std::fprintf(stderr, "usage: window_harness viewer NAME | window_harness streamer\n");
        return 2;
    }
    std::shared_ptr<HarnessApp> app(new HarnessApp(role == "viewer", argc == 3 ? argv[2] : ""),
                                    [](HarnessApp* a) { a->unreference(); });
    ZTDeam::instance()->add_listener(app);
    g_unix_signal_add(SIGTERM, &on_signal, app.get());
    g_unix_signal_add(SIGINT, &on_signal, app.get());
    // The role's words are the harness's own: the application sees none.
    const int code = app->run(1, argv);
    VelmoraApp::stop_core();
    return code;
}
