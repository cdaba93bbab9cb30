// The main window: the program's first window, built and shown once when
// the application activates (launch_window<FrontWindow>); hiding it hides
// every other window, and the application ends with it. Its layout is the
// builder document "front_window": a side menu of icon buttons with a
// column of text buttons that opens and closes, the users found on the
// network as tiles, a one-line discovery status under them, and a splash
// cover over everything until the core has shown that it works.
//
// While it is shown the window listens to the notification centre, the
// daemon client, the HTTP client and the theme follower, and the
// notification service holds it and its logo picture
// (Notifications::main_window, logo_image); hiding it gives all of that up.
//
// Threads: built, run, shown and hidden on the GUI thread; every handler,
// timer and widget change runs there. Listeners are called on the threads
// that report:
//   IZTCenterNotify: the notification centre's thread;
//   IZTDeam: the daemon client's worker thread;
//   IZTWeb: the HTTP client's worker thread;
//   IZUTheme: the GUI thread.
// An override copies its arguments and hands them to the GUI thread
// (post_to_gui); the only work done on the reporting thread is the
// discovery-state comparison (discovery_state is atomic) and the engine
// queries of a started send stream, whose answer is handed over as well.
// Every other member is touched on the GUI thread only, so no lock.
//
// The class is implemented in five files: this window's own (construction,
// showing and hiding, the listeners and the event reactions),
// front_window_tiles.cpp (user tiles and connecting to a user),
// front_window_start.cpp (the start-up sequence after each core start, the
// notices step and the start watchdog), front_window_update.cpp (the
// automatic update check) and front_window_menu.cpp (the side menu, the
// light and dark styling and the size-following bars, fonts and pictures).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/separator.h>
#include <gtkmm/viewport.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avatar/avatar_decoder.h"
#include "avatar/avatar_pace.h"
#include "scaling/app_scaler.h"
#include "services/center_notify.h"
#include "services/deam_client.h"
#include "services/media_records.h"
#include "services/web_client.h"
#include "style/theme.h"
#include "window/window_base.h"

// A user tile of the main window (a Gtk::EventBox); made by create_tile.
class FrontWindowUser;
class VideoWindow;

// The tile a child of users_box holds, or null.
FrontWindowUser* front_tile_of(Gtk::Widget* child);
// The streamer's main channel, "p2p.bnd.00000000.chnl" zero padded.
ZTRawName front_main_channel_key();

// The main window's colours (0xRRGGBB) in theme 0 (light) or 1 (dark); black
// everywhere for any other value.
struct FrontThemeColors {
    uint32_t status_text = 0;     // discovery_status and viewer_label
    uint32_t separator = 0;
    uint32_t splash = 0;
    uint32_t side = 0;            // side_grid and the left buttons at rest
    uint32_t left_hover = 0;
    uint32_t left_active = 0;     // pressed, and hovered while pressed
    uint32_t users = 0;           // users_viewport and main_box
    uint32_t right_background = 0;
    uint32_t right_text = 0;
    uint32_t right_hover = 0;
    uint32_t right_active = 0;
};
FrontThemeColors front_theme_colors(int32_t theme);

// The CSS text every left menu button gets: its rest, hover, active and
// hover:active rules joined by line feeds.
std::string front_left_button_css(int32_t theme);
// The same for the right (text) buttons, their font font_px pixels.
std::string front_right_button_css(int32_t theme, unsigned font_px);

// The window's bar, picture and font sizes for a window size (pixels,
// truncating integer arithmetic): bar = height / 15, logo = 75 % of the bar,
// font = 70 % of the logo, splash = 35 % of the width, spinner = the font
// rounded to a multiple of 4.
struct FrontScaleSizes {
    uint32_t bar = 0;
    uint32_t logo = 0;
    uint32_t font = 0;
    uint32_t splash = 0;
    uint32_t spinner = 0;
};
FrontScaleSizes front_scale_sizes(uint32_t width, uint32_t height);

class FrontWindow
    : public VelmoraWindow<Gtk::ApplicationWindow, _GtkApplicationWindow>,
      public IZTWeb,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<FrontWindow> {
public:
    // How long the first discovery state waits before the notices step.
    static constexpr unsigned start_notices_delay_ms = 2000;
    // The period of the start watchdog tick, and how long it waits for a
    // first discovery state.
    static constexpr unsigned start_tick_ms = 1000;
    static constexpr uint64_t start_watchdog_ms = 90000;
    // The update timer's period: its first tick asks for the manifest.
    static constexpr unsigned update_period_ms = 100000;

    // The watchdog's wait and the update timer's period (0: the defaults
    // above), set before the first window. Copies under test wait seconds,
    // not minutes; the program reads them from its environment.
    static void set_start_watchdog_for_test(uint64_t ms);
    static void set_update_period_for_test(unsigned ms);
    // The values in use.
    static uint64_t start_watchdog_wait_ms();
    static unsigned update_timer_period_ms();

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    FrontWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~FrontWindow() override;

    // Shows the window and everything in it, pairs the side-menu buttons,
    // makes the menu insensitive and closes its right column; 0.
    int run() override;

    // Side-menu pairs: the buttons that open and close together and change
    // sensitivity together. add appends each widget unless it is listed
    // already (right may be null); remove erases every occurrence of both.
    void add_menu_pair(Gtk::Widget* left, Gtk::Widget* right);
    void remove_menu_pair(Gtk::Widget* left, Gtk::Widget* right);
    void set_menu_sensitive(bool sensitive);

    // --- Listener overrides ------------------------------------------------
    // IZTCenterNotify (notification centre's thread).
    void node_appeared(ZTSession& session) override;
    void node_gone(ZTSession& session) override;
    void node_property_changed(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value) override;
    void discovery_state_changed(int32_t state) override;
    void stream_started(const ZTMediaStreamDescriptor& stream) override;
    void stream_stopped(const ZTMediaStreamDescriptor& stream) override;
    void viewer_connected(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void peer_broadcast_started(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void peer_broadcast_stopped(ZTSession& session, const ZTMediaBindDescriptor& binding) override;
    void broadcast_started() override;
    void broadcast_stopped() override;
    void source_changed(int32_t kind, int32_t value, int32_t removed, const uint8_t* source_id,
                        const std::string& text) override;
    void error_occurred(const std::string& text) override;
    void start_failed(const std::string& text) override;
    void decoder_failed(const std::string& text) override;
    void identity_refused(const uint8_t* node_id, const std::string& name) override;
    // IZTDeam (daemon client's worker thread).
    void stopping() override;
    void starting() override;
    void started() override;
    // IZTWeb (HTTP client's worker thread).
    void web_reply(const IZTWeb::Response& response) override;
    // IZUTheme (GUI thread).
    void on_theme_changed(int32_t theme) override;

    // --- Main-loop handlers (GUI thread; each answers false) ---------------
    // User tiles (front_window_tiles.cpp).
    bool on_node_appeared(const ZTRawName& node_id);
    bool on_node_gone(const ZTRawName& node_id, const std::string& display_text);
    bool on_node_property_changed(const ZTRawName& node_id, const ZTRawName& field_name, const ZTBuffer& value);
    // The tile of the node, when there is one, with the peer's name and
    // avatar as they are now (tile_redraws).
    void redraw_tile(const ZTRawName& node_id);
    // The shared avatar decoder finished a peer's picture: its tile draws it.
    void on_avatar_decoded(const ZTRawName& node_id, const Glib::RefPtr<Gdk::Pixbuf>& picture);
    // Event reactions. The discovery state is the one the centre reported
    // when the handler was posted (discovery_state may be newer by then).
    bool on_discovery_state(int32_t state);
    bool on_viewer_connected(const std::string& display_text, const ZTMediaBindDescriptor& binding);
    bool on_viewer_disconnected(const std::string& display_text, const ZTMediaBindDescriptor& binding);
    bool on_node_marker_show(const ZTRawName& node_id);
    bool on_node_marker_hide(const ZTRawName& node_id);
    bool on_broadcast_started();
    bool on_broadcast_stopped();
    bool on_capture_devices_changed(int32_t kind, int32_t removed, const ZTRawName& source_id);
    // A copy that claimed a known identity with another key was refused:
    // the user is told, by the name the identity was shown as (the start of
    // its id when it never had one).
    bool on_identity_refused(const ZTRawName& node_id, const std::string& name);
    // Writes a new restore token of the screen-share portal to the
    // settings file and the configuration of the next start.
    void keep_screencast_token();
    // The capture source of a started (true) or stopped send stream of
    // class 0 (audio) or 1 (video).
    bool on_source_in_use(int32_t stream_class, const ZTRawName& source_id);
    // Core (re)start: the window listens to the notification centre again.
    bool on_framework_starting();
    // Start-up sequence (front_window_start.cpp).
    bool on_framework_started();
    // Runs the start-up sequence once for the core's start numbered so
    // (ZTDeam::current_start): told by the core, or found when the window
    // shows after the core started. Nothing for 0 or a start already run.
    void run_start_sequence(uint64_t start);
    bool on_framework_stopping();
    bool on_codec_setup_failed(std::shared_ptr<int32_t> code);
    // Tells the user, once a run, what kept the settings from their files
    // (AppSettingsManager::trouble); false (it runs once).
    bool on_settings_trouble();
    // Connects on_settings_trouble to the next idle moment, once.
    void arm_settings_notice();
    // Automatic update check (front_window_update.cpp).
    bool on_web_reply(std::shared_ptr<IZTWeb::Response> response);
    void on_update_check_reply(const IZTWeb::Response& response);

    // --- Timer slots --------------------------------------------------------
    // The 1000 ms start watchdog tick; false ends it.
    bool on_start_tick();
    // The one-shot notices step; false (it runs once).
    bool on_start_notices();
    // The 100,000 ms update timer; false ends it.
    bool on_update_timer();

    // --- User tiles and connecting (front_window_tiles.cpp) ----------------
    // Places a new peer tile, taking the placeholder away when it stands
    // alone.
    void add_tile(const ZTRawName& node_id);
    // A tile at the scaler's current size, wired to its click, put in
    // users_box at position (-1: appended); the all-zero id makes the
    // placeholder.
    FrontWindowUser* create_tile(const ZTRawName& node_id, int position = -1);
    // The tile of node_id in the place of the tile of earlier, which goes;
    // false (nothing done) when earlier has no tile.
    bool replace_tile(const ZTRawName& earlier, const ZTRawName& node_id);
    // The first tile of that node, or null.
    FrontWindowUser* find_tile(const ZTRawName& node_id);
    // Removes and deletes the first tile of that node.
    void remove_tile(const ZTRawName& node_id);
    // Removes and deletes every tile.
    void clear_tiles();
    // Shows or hides a tile's multichannel marker.
    void set_tile_marker(FrontWindowUser* tile, bool shown);
    bool on_tile_released(GdkEventButton* event, FrontWindowUser* tile);
    bool on_users_key_press(GdkEventKey* event);
    // A click on a tile: refusals, the help window, the channel chooser or
    // the video window.
    void connect_to_node(const ZTRawName& node_id);
    // A click made while the video window closes: connects to node_id once
    // that window has gone (the last such click's node, when several were
    // made).
    void connect_when_closed(VideoWindow& closing, const ZTRawName& node_id);

    // --- Reactions shared by the parts --------------------------------------
    // Unbinds the binder channels of that peer only (a gone peer takes no
    // other viewer's or streamer's channel with it), tells the user of each
    // one that served the peer (display_text names it) and, when one was
    // bound and the own broadcast does not run, lets the display sleep.
    // True when the peer had a bound channel.
    bool release_peer_channels(const ZTRawName& node_id, const std::string& display_text);
    // The window's hold on the display: idempotent, so the window counts as
    // one holder of the keep-awake request however often it asks.
    void hold_awake();
    void release_awake();
    bool holds_awake() const { return awake_held_; }
    // Raises the broadcast totals window, or opens one.
    void open_total_window();
    // Arms the notices step once: the first call connects the one-shot
    // timer, later calls do nothing.
    void arm_start_notices();
    // Adds the window to the notification centre unless it is listed
    // there already.
    void listen_to_center();

    // --- Side menu, theme and scaling ---------------------------------------
    void on_menu_clicked();
    void on_p2m_clicked();
    void on_incoming_clicked();
    void on_instruction_clicked();
    void on_settings_clicked();
    void on_evaluate_clicked();
    void on_update_clicked();
    void on_about_clicked();
    void apply_theme(int32_t theme);
    void apply_scale(AppSize size, bool fonts);
    // The window's size-allocate handler: lays the window out, then moves
    // tiles, bars and fonts to a new ladder step.
    void on_size_allocate(Gtk::Allocation& allocation) override;

    // --- Widgets of "front_window" (null when the document lacks one) ------
    Gtk::Overlay* splash_overlay = nullptr;
    Gtk::Image* splash_image = nullptr;
    Gtk::Box* splash_box = nullptr;
    Gtk::Separator* menu_separator = nullptr;
    Gtk::Separator* top_separator = nullptr;
    Gtk::Separator* bottom_separator = nullptr;
    Gtk::Box* cover_box = nullptr;
    Gtk::Box* main_box = nullptr;
    Gtk::Grid* side_grid = nullptr;
    Gtk::Overlay* top_overlay = nullptr;
    Gtk::Overlay* down_overlay = nullptr;
    Gtk::Box* discovery_box = nullptr;
    Gtk::FlowBox* users_box = nullptr;
    Gtk::Viewport* users_viewport = nullptr;
    Gtk::Image* logo_image = nullptr;
    Gtk::Image* discovery_image = nullptr;
    Gtk::Label* discovery_status = nullptr;
    Gtk::Label* viewer_label = nullptr;
    Gtk::Button* menu_button = nullptr;
    Gtk::Button* p2m_button = nullptr;
    Gtk::Button* incoming_button = nullptr;
    Gtk::Button* instruction_button = nullptr;
    Gtk::Button* settings_button = nullptr;
    Gtk::Button* evaluate_button = nullptr;
    Gtk::Button* update_button = nullptr;
    Gtk::Button* about_button = nullptr;
    Gtk::Image* menu_image = nullptr;
    Gtk::Image* p2m_image = nullptr;
    Gtk::Image* incoming_image = nullptr;
    Gtk::Image* instruction_image = nullptr;
    Gtk::Image* settings_image = nullptr;
    Gtk::Image* evaluate_image = nullptr;
    Gtk::Image* update_image = nullptr;
    Gtk::Image* about_image = nullptr;
    Gtk::Label* menu_right_label = nullptr;
    Gtk::Button* p2m_right_button = nullptr;
    Gtk::Button* incoming_right_button = nullptr;
    Gtk::Button* instruction_right_button = nullptr;
    Gtk::Button* settings_right_button = nullptr;
    Gtk::Button* evaluate_right_button = nullptr;
    Gtk::Button* update_right_button = nullptr;
    Gtk::Button* about_right_button = nullptr;

    // --- State --------------------------------------------------------------
    VelmoraAppScaler scaler;
    std::vector<Gtk::Widget*> left_buttons;
    std::vector<Gtk::Widget*> right_buttons;
    // The 1000 ms start watchdog tick, from construction.
    sigc::connection start_tick;
    // The 100,000 ms update timer, from the notices step.
    sigc::connection update_tick;
    // The pending notices step (one-shot).
    sigc::connection start_notices;
    // The delayed codec message (one-shot).
    sigc::connection codec_message;
    // The pending settings notice (one-shot).
    sigc::connection settings_notice;
    // Automatic update check: monotonic milliseconds when the next check is
    // due; set once an update dialog ran; the pending manifest request (0
    // none; all bits set while the side menu's update dialog runs).
    uint64_t update_check_due = 0;
    bool update_check_stopped = false;
    uint64_t update_request_id = 0;
    // Monotonic milliseconds at construction: the watchdog's start.
    uint64_t start_time_ms = 0;
    // The last discovery state the centre reported; 0 none yet. Written on
    // the centre's thread, read by the watchdog tick.
    std::atomic<int32_t> discovery_state{0};
    // The first discovery state armed the notices step.
    bool discovery_notice_armed = false;
    // The core's start whose start-up sequence ran last (GUI thread).
    uint64_t start_sequence_run = 0;
    // The capture sources of the streams this node sends; the no-source id
    // when none.
    ZTRawName audio_source_in_use{};
    ZTRawName video_source_in_use{};
    // The node of the last click made while the video window closed, and
    // the wait for that window's going.
    ZTRawName connect_after_close{};
    sigc::connection video_window_gone;
    // When a peer's tile is drawn again for what the peer announced.
    AvatarRedrawPace tile_redraws{[this](const ZTRawName& node_id) { redraw_tile(node_id); }};

private:
    // Takes the notification service's fields back when it still holds
    // this window.
    void forget_notification_fields();
    void on_show_window();
    void on_hide_window();
    // Looks every widget of the document up by its id.
    void find_widgets(const Glib::RefPtr<Gtk::Builder>& builder);
    void set_menu_texts();
    void connect_menu_buttons();
    // Gives discovery_status and viewer_label their colour and font in one
    // CSS text each.
    void style_status_labels();

    bool awake_held_ = false;
    // What style_status_labels writes: the theme of the last apply_theme and
    // the fonts of the last apply_scale with fonts (0 none yet).
    int32_t label_theme_ = -1;
    unsigned status_font_px_ = 0;
    unsigned viewer_font_px_ = 0;
    sigc::connection show_connection_;
    sigc::connection hide_connection_;
    sigc::connection avatar_decoded_;
};
