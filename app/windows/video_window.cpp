#include "windows/video_window.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/app_info.h"
#include "dialogs/dialog_texts.h"
#include "notify/notifications.h"
#include "runtime/netstep.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/engine_wrappers.h"
#include "services/keep_awake.h"
#include "services/runtime_config.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "base/platform/window_system.h"
#include "texts/interface_texts.h"
#include "window/window_factory.h"
#include "windows/bcsh_window.h"
#include "windows/binding_ends.h"
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"
#include "windows/text_layout.h"

#include <gdk/gdkkeysyms.h>

using dialog_texts::translated;

namespace {

unsigned test_rebind_delay_ms = 0;

uint64_t now_ms() { return nettime_mono_ns() / 1000000; }

template <class T>
void get(const Glib::RefPtr<Gtk::Builder>& builder, const char* id, T*& widget)
{
    builder->get_widget(id, widget);
}

// Video sinks of the configuration that take a render rectangle instead of
// a native window.
constexpr int32_t sink_d3d11 = 19;
constexpr int32_t sink_wayland = 25;
constexpr int32_t sink_gtk_wayland = 26;

int32_t configured_video_sink()
{
    return ZTConfig::instance()->video_consumer_pipe;
}

bool wayland_sink(int32_t sink) { return sink == sink_wayland || sink == sink_gtk_wayland; }

// With a Wayland sink the smallest window is this high, as wide as the
// video's shape makes it.
constexpr uint32_t wayland_minimum_height = 240;

// Every registered window of class T that belongs (belongs(T&)).
template <class T, class Belongs>
std::vector<std::shared_ptr<T>> windows_of(Gtk::Window& owner, Belongs belongs)
{
    std::vector<std::shared_ptr<T>> found;
    const auto app = as_zu_application(owner.get_application());
    if (!app)
        return found;
    for (const auto& entry : std::vector(app->windows())) {
        auto window = std::dynamic_pointer_cast<T>(entry);
        if (window && belongs(*window))
            found.push_back(std::move(window));
    }
    return found;
}

// The label texts: a translated word, ": " and the value.
Glib::ustring field_text(const char* word, const Glib::ustring& value)
{
    return Glib::ustring(translated(word)) + ": " + value;
}

// The five top-bar controls, in the document's order.
enum control_index { control_none = -1, control_screen, control_aspect, control_zoom, control_bcsh, control_peer, control_count };
constexpr const char* control_button_ids[control_count] = {"screen_button", "aspect_button", "zoom_button",
                                                           "bcsh_button", "peer_button"};

}  // namespace

VideoWindow::VideoWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraWindow(cobject)
{
    get(builder, "main_overlay", main_overlay_);
    get(builder, "video_view", video_view_);
    get(builder, "logo_overlay", logo_overlay_);
    get(builder, "under_name_label", under_name_label_);
    get(builder, "connect_status", connect_status_);
    get(builder, "screen_box", screen_box_);
    get(builder, "aspect_box", aspect_box_);
    get(builder, "zoom_box", zoom_box_);
    get(builder, "bcsh_box", bcsh_box_);
    get(builder, "peer_box", peer_box_);
    get(builder, "user_name_label", user_name_label_);
    get(builder, "source_label", source_label_);
    get(builder, "top_bar", top_bar_);
    get(builder, "down_bar", down_bar_);
    get(builder, "avatar_image", avatar_image_);
    get(builder, "logo_image", logo_image_);
    get(builder, "resolution_label", resolution_label_);
    get(builder, "encryption_label", encryption_label_);
    get(builder, "bitrate_label", bitrate_label_);
    get(builder, "connected_label", connected_label_);
    for (int i = 0; i < control_count; ++i)
        get(builder, control_button_ids[i], control_buttons_[i]);
    style_widgets_ = video_overlay_widgets::find(builder);

    const Glib::ustring none = translated("N/A");
    resolution_label_->set_text(field_text("Resolution", none));
    encryption_label_->set_text(field_text("Encryption", none));
    bitrate_label_->set_text(field_text("Bitrate", none));
    connected_label_->set_text(field_text("Connected time", none));

    DiskIO disk;
    VelmoraAppPath paths;
    const auto settings = AppSettingsManager::instance()->load_settings(disk, paths);
    if (settings && settings->video_ontop && settings->video_ontop->value())
        set_keep_above(true);

    signal_delete_event().connect(sigc::mem_fun(*this, &VideoWindow::on_delete), false);
    signal_show().connect(sigc::mem_fun(*this, &VideoWindow::on_shown), false);
    signal_hide().connect(sigc::mem_fun(*this, &VideoWindow::on_hidden), false);
    main_overlay_->signal_size_allocate().connect(
        [this](Gtk::Allocation&) {
            lay_out();
            // The overlay has just given the drawing area its whole allocation.
            place_view();
        },
        true);

    for (int i = 0; i < control_count; ++i) {
        Gtk::Button* button = control_buttons_[i];
        button->signal_enter_notify_event().connect(
            [this, i](GdkEventCrossing* event) { return on_button_enter(event, i); });
        button->signal_leave_notify_event().connect(sigc::mem_fun(*this, &VideoWindow::on_button_leave));
    }
    main_overlay_->set_has_tooltip(false);
    control_buttons_[control_screen]->signal_clicked().connect(sigc::mem_fun(*this, &VideoWindow::toggle_fullscreen));
    control_buttons_[control_aspect]->signal_clicked().connect(sigc::mem_fun(*this, &VideoWindow::next_aspect_mode));
    control_buttons_[control_zoom]->signal_clicked().connect(sigc::mem_fun(*this, &VideoWindow::next_scale_mode));
    control_buttons_[control_bcsh]->signal_clicked().connect(
        sigc::mem_fun(*this, &VideoWindow::open_picture_adjustment));
    control_buttons_[control_peer]->signal_clicked().connect(sigc::mem_fun(*this, &VideoWindow::open_stream_info));
    add_events(Gdk::KEY_PRESS_MASK | Gdk::POINTER_MOTION_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK |
               Gdk::BUTTON_PRESS_MASK);
    signal_key_press_event().connect(sigc::mem_fun(*this, &VideoWindow::on_key_press), false);
    signal_enter_notify_event().connect(sigc::mem_fun(*this, &VideoWindow::on_pointer_enter), false);
    signal_leave_notify_event().connect(sigc::mem_fun(*this, &VideoWindow::on_pointer_leave), false);
    signal_motion_notify_event().connect(sigc::mem_fun(*this, &VideoWindow::on_motion), false);
    signal_size_allocate().connect(sigc::mem_fun(*this, &VideoWindow::on_window_allocate), true);
    signal_size_allocate().connect(sigc::mem_fun(*this, &VideoWindow::on_window_step), true);
    video_view_->add_events(Gdk::POINTER_MOTION_MASK | Gdk::BUTTON_PRESS_MASK);
    video_view_->signal_motion_notify_event().connect(sigc::mem_fun(*this, &VideoWindow::on_motion), false);
    // Presses over the picture: the drawing area's native window passes
    // them on to the window's own, where they arrive either way (a press
    // on a control button is taken by the button).
    signal_button_press_event().connect(sigc::mem_fun(*this, &VideoWindow::on_button_press), false);

    bind_deadline = now_ms() + bind_retry_window_ms;
    bars_deadline_ = 0;
    tick_connection_ = Glib::signal_timeout().connect(sigc::mem_fun(*this, &VideoWindow::on_tick), controls_tick_ms);
    // The second step of the screen's ladder, and the ladder's minimum as the
    // smallest size, until the received video gives the ladder its shape.
    size_window_to_ladder_step(*this, scaler_, 1);
    apply_video_window_first_style(style_widgets_, static_cast<int32_t>(scaler_.current.width));
    update_title();
}

VideoWindow::~VideoWindow()
{
    tick_connection_.disconnect();
    rebind_connection_.disconnect();
    if (!unbound_)
        unbind();
    release_awake();
}

int VideoWindow::run()
{
    render_rect_mode_ = wayland_sink(configured_video_sink()) || configured_video_sink() == sink_d3d11;
    show_all();
    // The bars first come with a motion or an action.
    bars_deadline_ = now() + controls_linger_ms;
    hide_bars();
    show_cursor();

    const auto session = ZTCenterNotify::instance()->find_session(peer_id.data());
    if (!session)
        return -1;
    source_label_->set_text(Glib::ustring(translated("Source")) + ": " + channel_display_name(channel_name));
    show_peer_names(bind_text_);
    update_title();
    restyle(ZUTheme::instance()->effective_state(), styling_size());
    set_connect_status(connecting);

    if (attach_video_output() != 0)
        return -1;
    if (!bind_channel())
        return -1;
    hold_awake();
    return 0;
}

int VideoWindow::attach_video_output()
{
    if (!ZTCenterNotify::instance()->find_session(peer_id.data()))
        return -1;
    const Gtk::Allocation allocation = video_view_->get_allocation();
    int32_t rectangle[4] = {allocation.get_x(), allocation.get_y(), allocation.get_width(), allocation.get_height()};
    uint64_t handle = 0;
    if (const auto gdk_window = video_view_->get_window()) {
        void* display = nullptr;
        if (!wayland_sink(configured_video_sink())) {
            if (!shell_platform::native_window_handle(gdk_window->gobj(), &handle))
                return -1;
        } else if (shell_platform::wayland_surface_handle(gdk_window->gobj(), &handle, &display)) {
            // The sink draws a subsurface of the toplevel's surface: the
            // drawing area's place in the toplevel, shadow and title bar
            // of a client-side frame included.
            int x = 0;
            int y = 0;
            video_view_->translate_coordinates(*this, 0, 0, x, y);
            rectangle[0] = x;
            rectangle[1] = y;
            set_video_display(display);
            wayland_output_ = true;
        }
    }
    const uint8_t zero[16] = {};
    uint8_t area[16];
    std::memcpy(area, rectangle, sizeof area);
    set_session_parameters(zero, handle, area);
    set_output_value(0);
    return 0;
}

ZTRawName VideoWindow::binding_sequence_id(const ZTRawName& local_id, const ZTRawName& peer_id, uint64_t sequence)
{
    if (std::memcmp(local_id.data(), peer_id.data(), local_id.size()) > 0)
        sequence += 0x8000000000000000ull;
    char text[33] = {};
    std::snprintf(text, sizeof text, "bnd.seq.%016" PRIx64, sequence);
    ZTRawName id{};
    std::memcpy(id.data(), text, std::strlen(text));
    return id;
}

uint64_t VideoWindow::bind_channel()
{
    if (bound_) {
        unbound_ = 0;
        return bound_;
    }
    sequence_id_ = binding_sequence_id(ZTConfig::instance()->instance_id, peer_id, netseq_next());
    binder_open_channel(channel_name, peer_id, sequence_id_, 1);
    bound_ = binder_bind(channel_name);
    if (bound_) {
        unbound_ = 0;
        bind_outstanding_ = true;
    }
    return bound_;
}

void VideoWindow::unbind()
{
    if (!unbound_)
        unbound_ = binder_unbind(ZTRawName{}, false);
    if (unbound_)
        bound_ = 0;
}

void VideoWindow::close_window()
{
    hide();
}

void VideoWindow::close_for_peer(const std::string& name, bool told_elsewhere)
{
    // An end after this viewer's own unbind or close is the one it asked for.
    if (!told_end_ && !delete_requested_ && unbound_ == 0 && get_visible()) {
        told_end_ = true;
        if (!told_elsewhere && binding_end_untold(sequence_id_))
            Notifications::instance()->user_disconnected(name, channel_display_name(channel_name), take_end_reason());
    }
    close_window();
}

void VideoWindow::pictures_seen()
{
    pictures_at_ = now();
    if (!stalled_)
        return;
    stalled_ = false;
    if (connect_state_ == playing)
        logo_overlay_->hide();
}

void VideoWindow::set_connect_status(int32_t type)
{
    if (type != connect_state_ && type != connect_state_ + 1)
        return;
    connect_state_ = type;
    if (type == playing) {
        logo_overlay_->hide();
        screen_box_->show_all();
        if (stream_caps_ & 0x6)
            aspect_box_->show_all();
        if (stream_caps_ & 0x2)
            zoom_box_->show_all();
        if (stream_caps_ & 0x1)
            bcsh_box_->show_all();
        return;
    }
    if (type == buffering)
        buffering_at_ = now();
    static const char* const words[] = {N_("Connecting"), N_("Buffering"), nullptr, N_("Disconnecting")};
    connect_status_->set_text(Glib::ustring(translated(words[type])) + "...");
    logo_overlay_->show();
    for (auto* box : {screen_box_, aspect_box_, zoom_box_, bcsh_box_})
        box->hide();
}

bool VideoWindow::on_delete(GdkEventAny*)
{
    if (connect_state_ == playing || connect_state_ == disconnecting)
        set_connect_status(disconnecting);
    delete_requested_ = true;
    rebind_connection_.disconnect();
    const bool wait_for_end = bind_outstanding_;
    unbind();
    // A window that never bound (its run failed) or whose binding failed
    // gets no ending report: nothing would ever close it.
    if (!wait_for_end)
        close_window();
    return true;
}

void VideoWindow::on_shown()
{
    if (listening_)
        return;
    netstep_mark("video.window_shown");
    listening_ = true;
    const auto self = shared_from_this();
    ZUTheme::instance()->add_observer(self);
    ZTDeam::instance()->add_listener(self);
    ZTCenterNotify::instance()->add_listener(self);
}

void VideoWindow::on_hidden()
{
    // The information and picture windows go with the video.
    for (const auto& window : windows_of<StatisticWindow>(*this, [this](StatisticWindow& w) {
             return w.get_transient_for() == this ||
                    (w.kind == statistic_kind_information && w.source_node_id == peer_id &&
                     w.channel_id == channel_name);
         }))
        window->hide();
    for (const auto& window : windows_of<BCSHWindow>(*this, [](BCSHWindow&) { return true; }))
        window->hide();
    rebind_connection_.disconnect();
    if (listening_) {
        listening_ = false;
        const auto self = shared_from_this();
        ZTCenterNotify::instance()->remove_listener(self);
        ZTDeam::instance()->remove_listener(self);
        ZUTheme::instance()->remove_observer(self);
    }
    unbind();
    release_awake();
    // The surface goes with the window: no later consumer may draw on it.
    if (wayland_output_) {
        const uint8_t zero[16] = {};
        set_session_parameters(zero, 0, zero);
        wayland_output_ = false;
    }
}

void VideoWindow::hold_awake()
{
    if (awake_held_)
        return;
    awake_held_ = true;
    ZTDisplay::instance()->keep_awake();
}

void VideoWindow::release_awake()
{
    if (!awake_held_)
        return;
    awake_held_ = false;
    ZTDisplay::instance()->allow_sleep();
}

void VideoWindow::on_theme_changed(int32_t theme)
{
    // The step the window stands on: a theme switch changes no size.
    restyle(theme, styling_size());
}

void VideoWindow::restyle(int32_t theme, AppSize size)
{
    apply_video_overlay_style(style_widgets_, theme, size.width, size.height, video_screen_dpi_factor());
    styled_theme_ = theme;
    styled_height_ = size.height;
    // The picture kept from the decoder: a restyle asks it only for the
    // first.
    if (peer_picture.ask())
        draw_peer_avatar(peer_picture.picture());
}

void VideoWindow::draw_peer_avatar(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    const auto session = ZTCenterNotify::instance()->find_session(peer_id.data());
    if (session && styled_height_ > 0)
        apply_video_avatar(style_widgets_, styled_theme_, styled_height_, *session, picture);
}

AppSize VideoWindow::styling_size() const
{
    const int32_t step = scaler_.step_for_size(scaler_.current);
    return step >= 0 ? scaler_.ladder[static_cast<size_t>(step)] : scaler_.minimum;
}

void VideoWindow::set_minimum_size(AppSize size)
{
    Gdk::Geometry geometry{};
    geometry.min_width = static_cast<int>(size.width);
    geometry.min_height = static_cast<int>(size.height);
    set_geometry_hints(*this, geometry, Gdk::HINT_MIN_SIZE);
}

void VideoWindow::apply_received_mode(const netvideo_mode& mode)
{
    if (!video_mode_take(&video_mode_, mode))
        return;
    // The ladder, its minimum and the small size follow the video's shape
    // now; the window keeps its size and stands on the new ladder's step.
    AppSize reference;
    video_reference_size(video_mode_, &reference.width, &reference.height);
    scaler_.scale_to_primary_monitor(true, reference);
    scaler_.current = styling_size();
    if (wayland_sink(configured_video_sink()))
        set_minimum_size({static_cast<uint32_t>(uint64_t{reference.width} * wayland_minimum_height / reference.height),
                          wayland_minimum_height});
    else
        set_minimum_size(scaler_.minimum);
    restyle(ZUTheme::instance()->effective_state(), scaler_.current);
    lay_out();
}

std::string VideoWindow::peer_display_text() const
{
    const auto session = ZTCenterNotify::instance()->find_session(peer_id.data());
    return session ? session->display_name() + session->display_suffix() : std::string();
}

void VideoWindow::show_peer_names(const std::string& binding_text)
{
    const std::string name = peer_display_text();
    user_name_label_->set_text(binding_text.empty() ? name : name + " / " + binding_text);
    under_name_label_->set_text(name);
}

bool VideoWindow::is_peer(const ZTSession& session) const
{
    return session.node_id() == peer_id;
}

bool VideoWindow::is_own_binding(const ZTRawName& sequence_id) const
{
    const auto unnamed = [](const ZTRawName& id) {
        return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
    };
    return unnamed(sequence_id) || unnamed(sequence_id_) || sequence_id == sequence_id_;
}

void VideoWindow::on_streamer_connected(const std::string& binding_text)
{
    if (!ZTCenterNotify::instance()->find_session(peer_id.data()))
        return;
    show_peer_names(binding_text);
    bind_text_ = binding_text;
    set_connect_status(buffering);
}

void VideoWindow::on_stream_started(int stream_class, uint32_t caps)
{
    if (stream_class != 1)
        return;
    stream_caps_ = caps;
    // The picture starts as the picture window left it.
    if (caps & video_caps_colour_balance) {
        DiskIO disk;
        VelmoraAppPath paths;
        if (const auto settings = AppSettingsManager::instance()->load_settings(disk, paths))
            send_stored_picture_values(*settings);
    }
    // The core reports the streamer's connection and the stream's first
    // pictures from different threads, so the pictures may come first: a
    // stream that plays has its streamer connected, and the later report
    // finds the window playing instead of holding it at "Buffering...".
    if (connect_state_ == connecting)
        set_connect_status(buffering);
    set_connect_status(playing);
    pictures_seen();
    lay_out();
    // The sink exists now; the window may have changed since the output
    // was handed over.
    send_render_rect();
}

void VideoWindow::lay_out()
{
    video_layout_input input;
    input.area_width = static_cast<uint32_t>(std::max(main_overlay_->get_allocated_width(), 0));
    input.area_height = static_cast<uint32_t>(std::max(main_overlay_->get_allocated_height(), 0));
    input.video_width = video_mode_.width;
    input.video_height = video_mode_.height;
    input.rotation = rotation_;
    input.aspect_mode = aspect_mode_;
    input.scale_mode = scale_mode_;
    input.stream_caps = stream_caps_;
    const video_layout_requests requests = compute_video_layout(input);
    if (requests.send_scale)
        set_picture_scale(requests.scale_x, requests.scale_y);
    if (requests.send_force_aspect)
        set_force_aspect_ratio(requests.force_aspect ? 1 : 0);
    if (requests.placement != video_area_placement::unchanged) {
        view_placed_ = requests.placement == video_area_placement::place;
        view_rect_ = {static_cast<int>(requests.rect_x), static_cast<int>(requests.rect_y),
                      static_cast<int>(requests.rect_width), static_cast<int>(requests.rect_height)};
        place_view();
    }
    update_title();
}

void VideoWindow::place_view()
{
    // The drawing area is given its place as an allocation inside the
    // overlay's, never as a size request: a request would become the
    // window's smallest size, and a window laid out full screen could then
    // not return to its size.
    const Gtk::Allocation area = main_overlay_->get_allocation();
    Gtk::Allocation place = area;
    if (view_placed_)
        place = Gtk::Allocation(area.get_x() + view_rect_.get_x(), area.get_y() + view_rect_.get_y(),
                                view_rect_.get_width(), view_rect_.get_height());
    if (!(video_view_->get_allocation() == place))
        video_view_->size_allocate(place);
}

void VideoWindow::on_bind_failed()
{
    // The core ended that binding: nothing is outstanding until the next bind.
    bind_outstanding_ = false;
    if (bind_deadline <= now_ms() || delete_requested_) {
        close_window();
        return;
    }
    unbind();
    rebind_connection_.disconnect();
    std::weak_ptr<VideoWindow> weak = weak_from_this();
    rebind_connection_ = Glib::signal_timeout().connect(
        [weak] {
            if (const auto self = weak.lock())
                if (!self->delete_requested_ && self->get_visible())
                    self->bind_channel();
            return false;
        },
        test_rebind_delay_ms ? test_rebind_delay_ms : rebind_delay_ms);
}

void VideoWindow::set_rebind_delay_for_test(unsigned ms)
{
    test_rebind_delay_ms = ms;
}

// Listener overrides: on the reporting thread. They compare ids and copy.

void VideoWindow::node_gone(ZTSession& session)
{
    // The session goes with this report: its name is taken now.
    if (is_peer(session))
        post_to_gui(weak_from_this(), [name = session.display_name() + session.display_suffix()](VideoWindow& w) {
            w.close_for_peer(name);
        });
}

void VideoWindow::node_property_changed(ZTSession& session, const uint8_t*, const ZTBuffer&)
{
    if (is_peer(session))
        post_to_gui(weak_from_this(), [](VideoWindow& w) { w.peer_picture.changed(); });
}

void VideoWindow::stream_started(const ZTMediaStreamDescriptor& stream)
{
    const int stream_class = stream_name_class(stream.stream_name);
    const auto caps = static_cast<uint32_t>(stream.value_c);
    post_to_gui(weak_from_this(), [stream_class, caps](VideoWindow& w) { w.on_stream_started(stream_class, caps); });
}

void VideoWindow::stream_stopped(const ZTMediaStreamDescriptor&) {}

void VideoWindow::stream_rotation_changed(const uint8_t*, int32_t rotation)
{
    post_to_gui(weak_from_this(), [rotation](VideoWindow& w) {
        w.rotation_ = rotation;
        w.lay_out();
    });
}

void VideoWindow::channel_statistics(const ZTMediaChannelInfo& info)
{
    post_to_gui(weak_from_this(), [info](VideoWindow& w) { w.on_statistics(info); });
}

void VideoWindow::streamer_connected(ZTSession&, const ZTMediaBindDescriptor& binding)
{
    post_to_gui(weak_from_this(), [text = binding.text](VideoWindow& w) { w.on_streamer_connected(text); });
}

void VideoWindow::bind_refused(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    if (!is_peer(session))
        return;
    post_to_gui(weak_from_this(), [id = binding.sequence_id](VideoWindow& w) {
        if (!w.is_own_binding(id))
            return;
        Notifications::instance()->user_busy(w.peer_display_text(), channel_display_name(w.channel_name));
        w.bind_outstanding_ = false;
        w.unbind();
        w.close_window();
    });
}

void VideoWindow::bind_failed(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    if (is_peer(session))
        post_to_gui(weak_from_this(), [id = binding.sequence_id](VideoWindow& w) {
            if (w.is_own_binding(id))
                w.on_bind_failed();
        });
}

void VideoWindow::bind_stopping(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    if (is_peer(session))
        post_to_gui(weak_from_this(), [id = binding.sequence_id](VideoWindow& w) {
            if (w.is_own_binding(id))
                w.set_connect_status(disconnecting);
        });
}

void VideoWindow::bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    // The main window tells of the end of a binding of kind 2 itself.
    if (is_peer(session))
        post_to_gui(weak_from_this(), [name = session.display_name() + session.display_suffix(),
                                       told = binding.kind == 2, id = binding.sequence_id](VideoWindow& w) {
            // The close of another binding of the peer, such as the one an
            // earlier window of the channel had, whose close comes after
            // that window ended without it: this window's binding goes on.
            if (!w.is_own_binding(id))
                return;
            w.close_for_peer(name, told);
        });
}

void VideoWindow::peer_broadcast_stopped(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    if (binding.peer_id == peer_id)
        post_to_gui(weak_from_this(), [name = session.display_name() + session.display_suffix()](VideoWindow& w) {
            w.close_for_peer(name);
        });
}

void VideoWindow::stopping()
{
    post_to_gui(weak_from_this(), [](VideoWindow& w) { w.close_window(); });
}

// The controls over the picture: bars, pointer, keys, buttons and clicks.

uint64_t VideoWindow::now() const
{
    return clock ? clock() : now_ms();
}

void VideoWindow::hide_bars()
{
    if (bars_hidden_)
        return;
    top_bar_->hide();
    down_bar_->hide();
    bars_hidden_ = true;
    if (wayland_sink(configured_video_sink()))
        send_render_rect();
    if (logo_image_->get_visible())
        logo_image_->set_margin_bottom(20);
}

void VideoWindow::show_bars()
{
    if (!bars_hidden_)
        return;
    top_bar_->show();
    down_bar_->show();
    bars_hidden_ = false;
    if (wayland_sink(configured_video_sink()))
        send_render_rect();
    if (logo_image_->get_visible())
        logo_image_->set_margin_bottom(down_bar_->get_allocated_height() + 20);
}

void VideoWindow::hide_cursor()
{
    if (cursor_hidden_)
        return;
    if (const auto window = get_window())
        window->set_cursor(Gdk::Cursor::create(get_display(), Gdk::BLANK_CURSOR));
    cursor_hidden_ = true;
}

void VideoWindow::show_cursor()
{
    if (!cursor_hidden_)
        return;
    if (const auto window = get_window())
        window->set_cursor();
    cursor_hidden_ = false;
}

void VideoWindow::wake_controls()
{
    bars_deadline_ = now() + controls_linger_ms;
    show_bars();
    show_cursor();
}

bool VideoWindow::on_tick()
{
    ++ticks_;
    // Pictures that stopped coming while playing: the connecting screen
    // (avatar, name, spinner and "Buffering...") in place of the picture
    // until they come again. The connection state stays playing.
    if (connect_state_ == playing && !stalled_ && pictures_at_ != 0 && now() - pictures_at_ >= stall_ms) {
        stalled_ = true;
        connect_status_->set_text(Glib::ustring(translated("Buffering")) + "...");
        logo_overlay_->show();
        netstep_mark("video.stalled");
    }
    // No picture for so long, while the window says "Buffering...": the
    // streamer is told as gone, whatever holds its pictures back.
    const bool waiting = connect_state_ == buffering || (connect_state_ == playing && stalled_);
    const uint64_t since = std::max(buffering_at_, pictures_at_);
    if (waiting && since != 0 && now() - since >= no_picture_ms && get_visible())
        // Not from within the window's own timer: the close may let it go.
        post_to_gui(weak_from_this(), [](VideoWindow& w) {
            netstep_mark("video.no_pictures");
            w.close_for_peer(w.peer_display_text());
        });
    if (bars_deadline_ != 0 && bars_deadline_ < now()) {
        hide_bars();
        if (pointer_inside_)
            hide_cursor();
    }
    return true;
}

bool VideoWindow::is_small() const
{
    const AppSize threshold = scaler_.small;
    if (!threshold.is_valid())
        return false;
    const auto width = static_cast<uint32_t>(std::max(get_allocated_width(), 0));
    const auto height = static_cast<uint32_t>(std::max(get_allocated_height(), 0));
    return width <= threshold.width || height <= threshold.height;
}

bool VideoWindow::on_motion(GdkEventMotion*)
{
    if (!is_small())
        show_bars();
    show_cursor();
    bars_deadline_ = now() + controls_linger_ms;
    return false;
}

bool VideoWindow::on_pointer_enter(GdkEventCrossing*)
{
    pointer_inside_ = true;
    return false;
}

bool VideoWindow::on_pointer_leave(GdkEventCrossing* event)
{
    // Onto the drawing area's own window is still inside.
    if (event->detail != GDK_NOTIFY_INFERIOR)
        pointer_inside_ = false;
    return false;
}

bool VideoWindow::on_button_enter(GdkEventCrossing*, int control)
{
    tooltip_control_ = control;
    show_control_tooltip();
    return true;
}

void VideoWindow::show_control_tooltip()
{
    Glib::ustring text;
    switch (tooltip_control_) {
    case control_screen:
        text = Glib::ustring(translated("Full screen")) + " (f / esc)";
        break;
    case control_aspect:
        text = Glib::ustring(translated("Aspect ratio")) + " (a)\n" + video_aspect_text(aspect_mode_);
        break;
    case control_zoom:
        text = Glib::ustring(translated("Picture scale")) + " (z)\n" + video_scale_text(scale_mode_);
        break;
    case control_bcsh:
        text = Glib::ustring(translated("Adjust picture")) + " (p)";
        break;
    default:
        text = Glib::ustring(translated("Stream info")) + " (i)";
        break;
    }
    main_overlay_->set_has_tooltip(true);
    // A translation may hold "&" or "<": the tooltip shows it as written.
    main_overlay_->set_tooltip_markup(Glib::Markup::escape_text(text));
}

bool VideoWindow::on_button_leave(GdkEventCrossing*)
{
    tooltip_control_ = control_none;
    main_overlay_->set_has_tooltip(false);
    return true;
}

void VideoWindow::set_fullscreen(bool on)
{
    if (on)
        fullscreen();
    else
        unfullscreen();
    fullscreen_ = on;
}

void VideoWindow::toggle_fullscreen()
{
    wake_controls();
    set_fullscreen(!fullscreen_);
}

void VideoWindow::next_aspect_mode()
{
    aspect_mode_ = ::next_aspect_mode(aspect_mode_);
    lay_out();
    wake_controls();
    if (tooltip_control_ == control_aspect)
        show_control_tooltip();
}

void VideoWindow::next_scale_mode()
{
    scale_mode_ = ::next_scale_mode(scale_mode_);
    lay_out();
    wake_controls();
    if (tooltip_control_ == control_zoom)
        show_control_tooltip();
}

void VideoWindow::open_picture_adjustment()
{
    const auto application = get_application();
    if (!raise_window<BCSHWindow>(application, WindowKey{}))
        open_window<BCSHWindow>(application, {});
    wake_controls();
}

void VideoWindow::open_stream_info()
{
    const auto own = windows_of<StatisticWindow>(*this, [this](StatisticWindow& w) {
        return w.kind == statistic_kind_information && w.source_node_id == peer_id && w.channel_id == channel_name;
    });
    if (!own.empty())
        own.front()->raise();
    else
        IncomingWindowsManager::instance()->create_window(get_application(), translated("Information"), peer_id,
                                                          channel_name, statistic_kind_information);
    wake_controls();
}

bool VideoWindow::on_key_press(GdkEventKey* event)
{
    switch (event->keyval) {
    case GDK_KEY_a:
    case GDK_KEY_A:
        if (stream_caps_ & (video_caps_picture_scaling | video_caps_aspect_layout))
            next_aspect_mode();
        break;
    case GDK_KEY_z:
    case GDK_KEY_Z:
        if (stream_caps_ & video_caps_picture_scaling)
            next_scale_mode();
        break;
    case GDK_KEY_p:
    case GDK_KEY_P:
        if (stream_caps_ & video_caps_colour_balance)
            open_picture_adjustment();
        break;
    case GDK_KEY_i:
    case GDK_KEY_I:
        open_stream_info();
        break;
    case GDK_KEY_f:
    case GDK_KEY_F:
        if (!fullscreen_) {
            wake_controls();
            set_fullscreen(true);
        }
        break;
    case GDK_KEY_Escape:
        if (fullscreen_) {
            wake_controls();
            set_fullscreen(false);
        }
        break;
    default:
        break;
    }
    return false;
}

bool VideoWindow::on_button_press(GdkEventButton* event)
{
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1)
        toggle_fullscreen();
    else
        wake_controls();
    return false;
}

void VideoWindow::send_render_rect()
{
    if (!render_rect_mode_)
        return;
    // The overlay in the toplevel's coordinates, where a Wayland sink's
    // subsurface is placed (with a client-side frame the toplevel's
    // surface begins at the frame's shadow).
    int x = 0;
    int y = 0;
    main_overlay_->translate_coordinates(*this, 0, 0, x, y);
    const bool wayland = wayland_sink(configured_video_sink());
    const bool bars_shown = !bars_hidden_;
    const video_render_rect rect = compute_video_render_rect(
        x, y, main_overlay_->get_allocated_width(), main_overlay_->get_allocated_height(), wayland, bars_shown,
        bars_shown ? top_bar_->get_allocated_height() : 0, bars_shown ? down_bar_->get_allocated_height() : 0);
    set_render_rectangle(rect.x, rect.y, rect.width, rect.height);
    // A subsurface takes its new place with the toplevel's next commit:
    // a frame is drawn for it.
    if (wayland)
        video_view_->queue_draw();
}

void VideoWindow::on_window_allocate(Gtk::Allocation&)
{
    const bool small = is_small();
    if (small)
        hide_bars();
    send_render_rect();
    if (connect_state_ == playing)
        return;
    for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{avatar_image_, logo_image_, under_name_label_,
                                                                    connect_status_}) {
        if (small)
            widget->hide();
        else
            widget->show();
    }
}

void VideoWindow::on_window_step(Gtk::Allocation& allocation)
{
    // A resize, full screen and its end restyle the overlay when the window
    // crosses to another step of its ladder (after the connecting screen's
    // pictures were shown or hidden for the new size).
    const AppSize given{static_cast<uint32_t>(std::max(allocation.get_width(), 0)),
                        static_cast<uint32_t>(std::max(allocation.get_height(), 0))};
    if (const auto size = text_size_for_allocation(scaler_, given))
        restyle(ZUTheme::instance()->effective_state(), *size);
}

void VideoWindow::on_statistics(const ZTMediaChannelInfo& info)
{
    // The size and rate of the pictures this viewer receives, the figure
    // its information window shows too. The receive block's other mode is
    // the streamer's capture, which the encoder may have scaled down and
    // slowed.
    resolution_label_->set_text(field_text("Resolution", statistic_resolution_text(info.video_receive_mode_b)));
    encryption_label_->set_text(field_text("Encryption", statistic_encryption_text(info.video_receive_flags)));
    bitrate_label_->set_text(field_text("Bitrate", bitrate_text(info.video_receive_bytes + info.audio_receive_bytes)));
    connected_label_->set_text(field_text("Connected time", statistic_duration_text(info.connected_ms)));
    apply_received_mode(info.video_receive_mode_a);
    if (info.video_receive_bytes > 0)
        pictures_seen();
}

void VideoWindow::update_title()
{
    const auto session = ZTCenterNotify::instance()->find_session(peer_id.data());
    if (!session) {
        set_title(VelmoraAppInfo().app_name(false, false));
        return;
    }
    std::string title = session->display_name() + session->display_suffix();
    if (stream_caps_ & (video_caps_picture_scaling | video_caps_aspect_layout))
        title += " / " + video_aspect_text(aspect_mode_).raw();
    if (stream_caps_ & video_caps_picture_scaling)
        title += " / " + video_scale_text(scale_mode_).raw();
    set_title(title);
}
