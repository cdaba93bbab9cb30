// The video playback window: one incoming stream. Its layout is the
// builder document "video_window".
// Made without a key by create_window<VideoWindow>; the opener writes
// channel_name and peer_id and shows it with show_window<VideoWindow>,
// whose run hands the drawing area's X11 window to the engine (on Wayland
// the toplevel's surface and the drawing area's place in it), binds the
// channel and holds the display awake. The window follows the binding
// through the notification centre and goes (hides) when the core reports
// its end; a delete request unbinds and waits for that report, unless no
// bind is outstanding, in which case it closes the window at once.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZTCenterNotify: the notification centre's thread.
//   IZTDeam: the daemon client's worker thread.
//   IZUTheme: the GUI thread.
// An override compares ids, copies what it needs and hands it to the GUI
// thread (post_to_gui); every reaction runs there.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "avatar/avatar_decoder.h"
#include "avatar/avatar_pace.h"
#include "services/center_notify.h"
#include "services/deam_client.h"
#include "scaling/app_scaler.h"
#include "style/theme.h"
#include "windows/video_layout.h"
#include "windows/video_style.h"
#include "window/window_base.h"

class VideoWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<VideoWindow> {
public:
    // Connection states.
    enum ConnectState : int32_t { connecting = 0, buffering = 1, playing = 2, disconnecting = 3 };

    // How long after construction a failed binding is still tried again,
    // and how long after a failure it is.
    static constexpr uint64_t bind_retry_window_ms = 10000;
    static constexpr unsigned rebind_delay_ms = 1000;
    // The retry's delay for failures after the call (0: rebind_delay_ms): a
    // test holds the retry back while it acts between a failure and it.
    static void set_rebind_delay_for_test(unsigned ms);
    // The bars and the pointer go this long after the last motion or
    // action, at the first tick of the controls' timer after it.
    static constexpr uint64_t controls_linger_ms = 2500;
    static constexpr unsigned controls_tick_ms = 200;

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    VideoWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~VideoWindow() override;

    // Shows the window and starts the connection: 0, or -1 when the peer
    // has no session, the drawing area has no native window or the bind
    // was not posted.
    int run() override;

    void on_theme_changed(int32_t theme) override;

    // IZTCenterNotify (worker thread).
    void node_gone(ZTSession& session) override;
    void node_property_changed(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value) override;
    void stream_started(const ZTMediaStreamDescriptor& stream) override;
    void stream_stopped(const ZTMediaStreamDescriptor& stream) override;
    void stream_rotation_changed(const uint8_t* stream_name, int32_t rotation) override;
    void channel_statistics(const ZTMediaChannelInfo& info) override;
    void streamer_connected(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void bind_refused(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void bind_failed(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void bind_stopping(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void peer_broadcast_stopped(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    // IZTDeam (daemon worker thread).
    void stopping() override;

    // Moves the connection state: taken when type is the current state or
    // the next one; anything else is ignored.
    void set_connect_status(int32_t type);

    // The binding sequence id "bnd.seq." and 16 lower-case hex digits of
    // sequence, in the upper half of the 64-bit range exactly when local_id
    // compares greater than peer_id (so two nodes binding each other never
    // draw the same id).
    static ZTRawName binding_sequence_id(const ZTRawName& local_id, const ZTRawName& peer_id, uint64_t sequence);

    // Set by the opener before the window is shown; read by the listeners.
    ZTRawName channel_name{};
    ZTRawName peer_id{};
    // Monotonic milliseconds until which a failed binding is tried again:
    // construction plus bind_retry_window_ms.
    uint64_t bind_deadline = 0;
    // Whether a failed binding's retry is waiting for its delay.
    bool rebind_waiting() const { return rebind_connection_.connected(); }
    // The user asked the window to close, and it stays up until the core
    // reports the end of its binding.
    bool closing() const { return delete_requested_ && get_visible(); }

    // The controls' actions (buttons, keys and clicks reach them). Each
    // wakes the controls: bars shown, pointer shown, deadline renewed.
    void toggle_fullscreen();
    void next_aspect_mode();
    void next_scale_mode();
    // Raises the picture adjustment window, or opens one.
    void open_picture_adjustment();
    // Raises this connection's information window, or opens one.
    void open_stream_info();
    // The peer's display text with the aspect mode's text when the stream
    // lays out by aspect or scales, and the scale mode's text when it
    // scales; the application's name without the peer's session.
    void update_title();

    // Monotonic milliseconds as the controls read them; a test may set
    // its own clock before the window runs.
    std::function<uint64_t()> clock;

    // What the window stands at, for its opener and its tests.
    int32_t connect_state() const { return connect_state_; }
    uint64_t bound() const { return bound_; }
    const netvideo_mode& video_mode() const { return video_mode_; }
    uint32_t stream_caps() const { return stream_caps_; }
    int32_t rotation() const { return rotation_; }
    const std::string& bind_text() const { return bind_text_; }
    bool bars_hidden() const { return bars_hidden_; }
    bool cursor_hidden() const { return cursor_hidden_; }
    bool pointer_inside() const { return pointer_inside_; }
    bool is_fullscreen() const { return fullscreen_; }
    uint64_t bars_deadline() const { return bars_deadline_; }
    int32_t aspect_mode() const { return aspect_mode_; }
    uint32_t scale_mode() const { return scale_mode_; }
    // Ticks of the controls' timer so far.
    uint64_t ticks() const { return ticks_; }
    // How long a playing window waits for the next sign of pictures before
    // it shows that they stopped (the connecting screen with "Buffering..."
    // in place of the picture).
    static constexpr uint64_t stall_ms = 3000;
    // Whether it shows that now.
    bool stalled() const { return stalled_; }
    // How long the window shows "Buffering..." with no sign of pictures
    // (before the first, or since the last) before it ends as it does when
    // the streamer leaves: the user is told that the streamer disconnected,
    // and the binding goes. A whole minute, far beyond a streamer's slow
    // start on a loaded machine, and beyond the session's keep-alive.
    static constexpr uint64_t no_picture_ms = 60000;
    // The window is too small for the bars (the video's small size, known
    // once the received mode is complete, is not exceeded in both sides).
    bool is_small() const;

private:
    // 0, or -1 when the drawing area cannot give a native window.
    int attach_video_output();
    // Opens and binds channel_name: the bind's handle, or 0.
    uint64_t bind_channel();
    // Unbinds every channel of the binder once.
    void unbind();
    // Hides the window; hiding unregisters it and lets it go.
    void close_window();
    // Closes the window for an end this viewer did not ask for (the
    // streamer ended the binding, or is gone), telling the user that the
    // streamer of that name disconnected, with the core's errors kept as
    // the reason.
    // told_elsewhere: another window tells the user of this end.
    void close_for_peer(const std::string& name, bool told_elsewhere = false);
    // Pictures arrived: a stall shown ends.
    void pictures_seen();
    bool on_delete(GdkEventAny* event);
    void on_shown();
    void on_hidden();
    void hold_awake();
    void release_awake();
    // The first complete mode of the received video stays.
    void apply_received_mode(const netvideo_mode& mode);
    // Lays the picture out for the overlay's size, the received mode, the
    // rotation, the modes and the stream's capabilities: the engine's scale
    // factors and force-aspect switch, and the drawing area's place.
    // Nothing while a side is unknown.
    void lay_out();
    // Gives the drawing area its place in the overlay: the whole overlay, or
    // the rectangle the aspect layout chose.
    void place_view();
    // Styles the overlay for theme at the styling size, with the peer's
    // avatar.
    void restyle(int32_t theme, AppSize size);
    // The ladder's step of the scaler's current size; the ladder's minimum
    // when no step fits.
    AppSize styling_size() const;
    // The smallest size the window may be given.
    void set_minimum_size(AppSize size);
    // The peer's name with its distinguishing suffix; "" without a session.
    std::string peer_display_text() const;
    void show_peer_names(const std::string& binding_text);
    bool is_peer(const ZTSession& session) const;
    // Whether a binding report of that sequence id is of this window's
    // binding. The ends of the peer's other bindings (the one of an earlier
    // window of the channel, whose end comes after that window went without
    // it, or the peer's own binding of this node) are not: they change
    // nothing here. A report or a window without an id is taken as the
    // window's own.
    bool is_own_binding(const ZTRawName& sequence_id) const;

    // The controls.
    void hide_bars();
    void show_bars();
    void wake_controls();
    void hide_cursor();
    void show_cursor();
    bool on_tick();
    bool on_motion(GdkEventMotion* event);
    bool on_pointer_enter(GdkEventCrossing* event);
    bool on_pointer_leave(GdkEventCrossing* event);
    bool on_button_enter(GdkEventCrossing* event, int control);
    bool on_button_leave(GdkEventCrossing* event);
    // Gives the overlay's tooltip the text of the control under the
    // pointer, with the aspect's and the scale's mode as they are now.
    void show_control_tooltip();
    bool on_key_press(GdkEventKey* event);
    bool on_button_press(GdkEventButton* event);
    void on_window_allocate(Gtk::Allocation& allocation);
    // Restyles the overlay when the window's new size lies on another step
    // of its ladder.
    void on_window_step(Gtk::Allocation& allocation);
    // The render rectangle (0x5447) from the overlay's place in the
    // toplevel and the bars; nothing unless the sink takes one.
    void send_render_rect();
    void on_statistics(const ZTMediaChannelInfo& info);
    void set_fullscreen(bool on);
    uint64_t now() const;

    void on_streamer_connected(const std::string& binding_text);
    void on_stream_started(int stream_class, uint32_t caps);
    void on_bind_failed();

    video_overlay_widgets style_widgets_;
    Gtk::Overlay* main_overlay_ = nullptr;
    Gtk::DrawingArea* video_view_ = nullptr;
    Gtk::Overlay* logo_overlay_ = nullptr;
    Gtk::Label* under_name_label_ = nullptr;
    Gtk::Label* connect_status_ = nullptr;
    Gtk::Box* screen_box_ = nullptr;
    Gtk::Box* aspect_box_ = nullptr;
    Gtk::Box* zoom_box_ = nullptr;
    Gtk::Box* bcsh_box_ = nullptr;
    Gtk::Box* peer_box_ = nullptr;
    Gtk::Label* user_name_label_ = nullptr;
    Gtk::Label* source_label_ = nullptr;
    Gtk::Box* top_bar_ = nullptr;
    Gtk::Box* down_bar_ = nullptr;
    Gtk::Image* avatar_image_ = nullptr;
    Gtk::Image* logo_image_ = nullptr;
    Gtk::Label* resolution_label_ = nullptr;
    Gtk::Label* encryption_label_ = nullptr;
    Gtk::Label* bitrate_label_ = nullptr;
    Gtk::Label* connected_label_ = nullptr;
    // screen, aspect, zoom, bcsh, peer.
    std::array<Gtk::Button*, 5> control_buttons_{};
    // The drawing area's place in the overlay when the aspect layout chose
    // one (else it fills the overlay).
    bool view_placed_ = false;
    Gdk::Rectangle view_rect_;

    int32_t rotation_ = 0;
    int32_t aspect_mode_ = video_aspect_default;
    uint32_t scale_mode_ = video_scale_fit;
    int32_t connect_state_ = connecting;
    bool render_rect_mode_ = false;
    // The toplevel's Wayland surface was handed to the engine as the output.
    bool wayland_output_ = false;
    std::string bind_text_;
    netvideo_mode video_mode_{};
    uint32_t stream_caps_ = 0;
    // The sequence id of the last binding asked for.
    ZTRawName sequence_id_{};
    uint64_t bound_ = 0;
    uint64_t unbound_ = 0;
    // A bind was posted and its end not yet reported: a delete request
    // waits for that report.
    bool bind_outstanding_ = false;
    bool delete_requested_ = false;
    bool awake_held_ = false;
    bool listening_ = false;
    sigc::connection rebind_connection_;

    VelmoraAppScaler scaler_;
    bool pointer_inside_ = false;
    bool fullscreen_ = false;
    bool bars_hidden_ = false;
    bool cursor_hidden_ = false;
    uint64_t bars_deadline_ = 0;
    uint64_t ticks_ = 0;
    // The controls' clock at the last sign of pictures (the video stream's
    // start, a second of statistics with received video); 0 before.
    uint64_t pictures_at_ = 0;
    // The controls' clock when "Buffering..." first showed for the
    // streamer's connection; 0 before.
    uint64_t buffering_at_ = 0;
    bool stalled_ = false;
    bool told_end_ = false;
    // The control button under the pointer, whose text the overlay's
    // tooltip shows; -1 for none.
    int tooltip_control_ = -1;
    sigc::connection tick_connection_;
    // The theme and styling height of the last restyle, which the peer's
    // avatar is drawn for; 0 before the first.
    int32_t styled_theme_ = 0;
    uint32_t styled_height_ = 0;
    // Draws the peer's avatar alone, with picture (see apply_video_avatar).
    void draw_peer_avatar(const Glib::RefPtr<Gdk::Pixbuf>& picture);

public:
    // The peer's names and picture as it announces them: its names again
    // and the avatar alone, each at most once an interval (the restyle is
    // the window's own, at its resizes and theme switches).
    PacedPeerPicture peer_picture{[this] { return peer_id; }, [this] { show_peer_names(bind_text_); },
                                   [this](const Glib::RefPtr<Gdk::Pixbuf>& picture) { draw_peer_avatar(picture); }};
};
