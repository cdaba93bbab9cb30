/*
 * Runs the program's main window: a splash, a status line, a tile per discovered peer and a menu
 * that opens the other windows. The service listeners run on the threads that report; they copy
 * what they need and post a closure to the GUI thread, where a matching on_ method updates tiles,
 * channel bindings, notices and other windows. The theme listener is the exception and acts
 * directly. Registration with the services happens when the window is shown and is undone when it
 * hides, since it needs the window to be owned by a shared pointer. The handlers share the
 * binder's state, the ids of the sources in use and one flag for keeping the display awake.
 */
#include "windows/front_window.h"

#include <glibmm/main.h>
#include <algorithm>

#include "deam_host.h"
#include "dialogs/dialog_texts.h"
#include "net/node_service.h"
#include "notify/notifications.h"
#include "runtime/netstep.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/core_link.h"
#include "services/engine_wrappers.h"
#include "services/keep_awake.h"
#include "services/runtime_config.h"
#include "base/app_info.h"
#include "base/text_utils.h"
#include "texts/interface_texts.h"
#include "window/opener_tooltip.h"
#include "window/window_factory.h"
#include "windows/binding_ends.h"
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"
#include "windows/total_window.h"
#include "windows/video_window.h"

using dialog_texts::translated;

namespace {

// Milliseconds from the monotonic clock, so a change of the wall clock can't disturb intervals
// measured with it. The division drops the remainder: 1,999,999 ns gives 1.
uint64_t monotonic_ms()
{
    return nettime_mono_ns() / 1000000;
}

// The widget type is deduced from the member, so the builder checks the object's class against it.
// An id that is absent or of another class leaves the member null, which is why the code below
// tests most widgets before use.
template <class Widget>
void find_widget(const Glib::RefPtr<Gtk::Builder>& builder, const char* id, Widget*& member)
{
    builder->get_widget(id, member);
}

}  // namespace

FrontWindow::FrontWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraWindow(cobject)
{
    scaler.scale_to_primary_monitor(false, AppSize{});
    // No capture source counts as in use until stream_started reports one;
    // on_capture_devices_changed compares removed devices with these two ids.
    audio_source_in_use = no_source_id;
    video_source_in_use = no_source_id;

    // Must come before the texts, signals and theme below, as they work through the member
    // pointers filled here.
    find_widgets(builder);

    VelmoraAppInfo info;
    if (discovery_status)
        discovery_status->set_text(info.status_initializing());
    if (viewer_label)
        viewer_label->set_text(translated("VIEWER ONLY"));
    // The splash's picture is the program's name to screen readers.
    if (splash_image)
        splash_image->get_accessible()->set_name(info.app_name(false, false));
    set_menu_texts();

    // A plain box takes no keyboard focus by default, so it is made focusable and its key events
    // are asked for. The false argument connects the handler ahead of the default one, so it sees
    // a key before GTK acts on it.
    if (users_box) {
        users_box->set_can_focus(true);
        users_box->add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
        users_box->signal_key_press_event().connect(sigc::mem_fun(*this, &FrontWindow::on_users_key_press), false);
    }
    connect_menu_buttons();

    // Opens at the second step of the size ladder; a ladder with fewer than two steps has no such
    // entry, and the minimum is used instead.
    scaler.current = scaler.ladder.size() >= 2 ? scaler.ladder[1] : scaler.minimum;
    resize(int(scaler.current.width), int(scaler.current.height));
    // Keeps the user from shrinking the window below the scaler's minimum.
    set_size_request(int(scaler.minimum.width), int(scaler.minimum.height));
    apply_scale(scaler.current, true);
    apply_theme(ZUTheme::instance()->effective_state());

    // The connections are kept so that the destructor can cut them before the members they use are
    // destroyed.
    avatar_decoded_ =
        AvatarDecoder::instance().signal_decoded().connect(sigc::mem_fun(*this, &FrontWindow::on_avatar_decoded));
    show_connection_ = signal_show().connect(sigc::mem_fun(*this, &FrontWindow::on_show_window));
    // Before the registry's hide handler, while the window still has its
    // application.
    hide_connection_ = signal_hide().connect(sigc::mem_fun(*this, &FrontWindow::on_hide_window));

    set_title(info.app_name(false, false));
    start_time_ms = monotonic_ms();
    start_tick = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::on_start_tick), start_tick_ms);
}

// Signals and timers are cut first, so that none of them calls into the window while it is being
// torn down. The last two calls do nothing if hiding has already cleared the notification fields
// or the display is not held awake.
FrontWindow::~FrontWindow()
{
    avatar_decoded_.disconnect();
    hide_connection_.disconnect();
    show_connection_.disconnect();
    start_tick.disconnect();
    update_tick.disconnect();
    start_notices.disconnect();
    codec_message.disconnect();
    settings_notice.disconnect();
    forget_notification_fields();
    release_awake();
}

// The ids must match the names in the builder document. The members are plain pointers to widgets
// of this window and are not deleted by it.
void FrontWindow::find_widgets(const Glib::RefPtr<Gtk::Builder>& builder)
{
    find_widget(builder, "splash_overlay", splash_overlay);
    find_widget(builder, "splash_image", splash_image);
    find_widget(builder, "splash_box", splash_box);
    find_widget(builder, "menu_separator", menu_separator);
    find_widget(builder, "top_separator", top_separator);
    find_widget(builder, "bottom_separator", bottom_separator);
    find_widget(builder, "cover_box", cover_box);
    find_widget(builder, "main_box", main_box);
    find_widget(builder, "side_grid", side_grid);
    find_widget(builder, "top_overlay", top_overlay);
    find_widget(builder, "down_overlay", down_overlay);
    find_widget(builder, "discovery_box", discovery_box);
    find_widget(builder, "users_box", users_box);
    find_widget(builder, "users_viewport", users_viewport);
    find_widget(builder, "logo_image", logo_image);
    find_widget(builder, "discovery_image", discovery_image);
    find_widget(builder, "discovery_status", discovery_status);
    find_widget(builder, "viewer_label", viewer_label);
    find_widget(builder, "menu_button", menu_button);
    find_widget(builder, "p2m_button", p2m_button);
    find_widget(builder, "incoming_button", incoming_button);
    find_widget(builder, "instruction_button", instruction_button);
    find_widget(builder, "settings_button", settings_button);
    find_widget(builder, "evaluate_button", evaluate_button);
    find_widget(builder, "update_button", update_button);
    find_widget(builder, "about_button", about_button);
    find_widget(builder, "menu_image", menu_image);
    find_widget(builder, "p2m_image", p2m_image);
    find_widget(builder, "incoming_image", incoming_image);
    find_widget(builder, "instruction_image", instruction_image);
    find_widget(builder, "settings_image", settings_image);
    find_widget(builder, "evaluate_image", evaluate_image);
    find_widget(builder, "update_image", update_image);
    find_widget(builder, "about_image", about_image);
    find_widget(builder, "menu_right_label", menu_right_label);
    find_widget(builder, "p2m_right_button", p2m_right_button);
    find_widget(builder, "incoming_right_button", incoming_right_button);
    find_widget(builder, "instruction_right_button", instruction_right_button);
    find_widget(builder, "settings_right_button", settings_right_button);
    find_widget(builder, "evaluate_right_button", evaluate_right_button);
    find_widget(builder, "update_right_button", update_right_button);
    find_widget(builder, "about_right_button", about_right_button);
}

// One text serves both halves of a menu entry: the label of the right button and the tooltip of
// the left one. The first entry has no right button, so its text appears as a tooltip alone.
void FrontWindow::set_menu_texts()
{
    struct Entry {
        Gtk::Button* left;
        Gtk::Button* right;
        const char* text;
    };
    const Entry entries[] = {
        {menu_button, nullptr, "Options"},
        {p2m_button, p2m_right_button, "Multichannel streamer"},
        {incoming_button, incoming_right_button, "Incoming connection"},
        {instruction_button, instruction_right_button, "Instruction"},
        {settings_button, settings_right_button, "Settings"},
        {evaluate_button, evaluate_right_button, "Performance evaluation"},
        {update_button, update_right_button, "Check for updates"},
        {about_button, about_right_button, "About"},
    };
    for (const Entry& entry : entries) {
        if (entry.right)
            entry.right->set_label(translated(entry.text));
        if (entry.left)
            entry.left->set_tooltip_text(translated(entry.text));
    }
}

void FrontWindow::connect_menu_buttons()
{
    using Handler = void (FrontWindow::*)();
    struct Entry {
        Gtk::Button* left;
        Gtk::Button* right;
        Handler handler;
    };
    // Both buttons of a pair get the same handler, so a click on the icon and a click on the text
    // do the same thing. An entry must also be listed in set_menu_texts and in run() to have its
    // text and to follow the menu's sensitivity.
    const Entry entries[] = {
        {menu_button, nullptr, &FrontWindow::on_menu_clicked},
        {p2m_button, p2m_right_button, &FrontWindow::on_p2m_clicked},
        {incoming_button, incoming_right_button, &FrontWindow::on_incoming_clicked},
        {instruction_button, instruction_right_button, &FrontWindow::on_instruction_clicked},
        {settings_button, settings_right_button, &FrontWindow::on_settings_clicked},
        {evaluate_button, evaluate_right_button, &FrontWindow::on_evaluate_clicked},
        {update_button, update_right_button, &FrontWindow::on_update_clicked},
        {about_button, about_right_button, &FrontWindow::on_about_clicked},
    };
    for (const Entry& entry : entries) {
        for (Gtk::Button* button : {entry.left, entry.right}) {
            if (!button)
                continue;
            // The toggle opens the text column; every other entry a window.
            if (button == menu_button)
                button->signal_clicked().connect(sigc::mem_fun(*this, entry.handler));
            else
                button->signal_clicked().connect([this, button, handler = entry.handler] {
                    // The member pointer is copied into the closure because the table of entries
                    // is local and gone long before the first click.
                    open_hiding_tooltip(*button, [this, handler] { (this->*handler)(); });
                });
        }
    }
}

// Shows the window, fills the two menu lists and returns 0 at once, without waiting for the window
// to close. The menu starts insensitive.
int FrontWindow::run()
{
    // Emits the show signal on the way, so on_show_window has run, and the listeners are
    // registered, before the lines below. It also shows every child widget, so whatever must start
    // hidden is hidden after it.
    show_all();
    add_menu_pair(menu_button, nullptr);
    add_menu_pair(p2m_button, p2m_right_button);
    add_menu_pair(incoming_button, incoming_right_button);
    add_menu_pair(instruction_button, instruction_right_button);
    add_menu_pair(settings_button, settings_right_button);
    add_menu_pair(evaluate_button, evaluate_right_button);
    add_menu_pair(about_button, about_right_button);
    add_menu_pair(update_button, update_right_button);
    // Acts on the two lists, so it has to follow the add_menu_pair calls; a button added later
    // would stay sensitive.
    set_menu_sensitive(false);
    if (viewer_label)
        viewer_label->hide();
    apply_theme(ZUTheme::instance()->effective_state());

    // The text column starts closed, leaving the icon buttons visible.
    for (Gtk::Widget* right : right_buttons)
        right->hide();
    if (menu_right_label) {
        if (right_buttons.empty())
            menu_right_label->show();
        else
            menu_right_label->hide();
    }
    if (side_grid)
        side_grid->queue_draw();
    return 0;
}

// Null pointers and buttons already listed are skipped, so running this twice with the same pair
// leaves one entry of each.
void FrontWindow::add_menu_pair(Gtk::Widget* left, Gtk::Widget* right)
{
    if (left && std::find(left_buttons.begin(), left_buttons.end(), left) == left_buttons.end())
        left_buttons.push_back(left);
    if (right && std::find(right_buttons.begin(), right_buttons.end(), right) == right_buttons.end())
        right_buttons.push_back(right);
}

// Takes the buttons out of the lists but does not touch the widgets: they keep the visibility and
// sensitivity they had, and later calls to set_menu_sensitive pass them by.
void FrontWindow::remove_menu_pair(Gtk::Widget* left, Gtk::Widget* right)
{
    std::erase(left_buttons, left);
    std::erase(right_buttons, right);
}

void FrontWindow::set_menu_sensitive(bool sensitive)
{
    for (Gtk::Widget* widget : left_buttons)
        widget->set_sensitive(sensitive);
    for (Gtk::Widget* widget : right_buttons)
        widget->set_sensitive(sensitive);
}

// --- Showing and hiding ----------------------------------------------------

void FrontWindow::on_show_window()
{
    netstep_mark("window.shown");
    auto notifications = Notifications::instance();
    // Plain pointers to this window and its logo; forget_notification_fields takes them back on
    // hiding and on destruction, or the notifications would hold dangling ones.
    notifications->main_window = this;
    notifications->logo_image = logo_image;

    // Throws unless a shared pointer already owns the window, so the registration can't move into
    // the constructor.
    const auto self = shared_from_this();
    const auto deam = ZTDeam::instance();
    // Listen first, then ask for the current start. A start that falls between the two is seen
    // twice, and run_start_sequence drops the repeat; in the opposite order it could be missed
    // altogether.
    deam->add_listener(self);
    // A core that started before this window listened (the window is made
    // after the start is posted, and a loaded machine shows it late) told
    // nobody: its start-up sequence (the receiving sources every binding
    // needs, the role, the capture display) runs now, once.
    if (const uint64_t start = deam->current_start())
        post_to_gui(weak_from_this(), [start](FrontWindow& window) { window.run_start_sequence(start); });
    listen_to_center();
    ZTCenterNotify::instance()->discovery_state = 0;
    // The presence service answers with its current discovery state.
    if (core_host_exists())
        deam_post_command(p2p_node_cmd_mode, nullptr, 0);
    apply_theme(ZUTheme::instance()->effective_state());
    ZUTheme::instance()->add_observer(self);
    ZTWeb::instance()->add_listener(self);
}

// Called when the window is shown and again at each start of the core, so it looks for itself in
// the list first. A second registration would post each report twice. The cast gives the pointer
// the list's element type for the comparison.
void FrontWindow::listen_to_center()
{
    const auto self = shared_from_this();
    const auto center = ZTCenterNotify::instance();
    const auto listed = center->listeners();
    const auto as_listener = std::static_pointer_cast<IZTCenterNotify>(self);
    if (std::find(listed.begin(), listed.end(), as_listener) == listed.end())
        center->add_listener(as_listener);
}

void FrontWindow::forget_notification_fields()
{
    // If another main window has entered itself in the meantime, its pointers are left alone.
    auto notifications = Notifications::instance();
    if (notifications->main_window != this)
        return;
    notifications->main_window = nullptr;
    notifications->logo_image = nullptr;
}

void FrontWindow::on_hide_window()
{
    // Zero stands for no request under way; the id is cleared once cancelled so that it isn't
    // cancelled again.
    if (update_request_id != 0) {
        ZTWeb::instance()->cancel(update_request_id);
        update_request_id = 0;
    }
    // The lock yields null when the window hides because it is being destroyed; shared_from_this
    // would throw there.
    if (const auto self = weak_from_this().lock()) {
        ZTWeb::instance()->remove_listener(self);
        ZUTheme::instance()->remove_observer(self);
        ZTCenterNotify::instance()->remove_listener(self);
        ZTDeam::instance()->remove_listener(self);
    }
    start_tick.disconnect();
    update_tick.disconnect();
    IncomingWindowsManager::instance()->close_all(get_application());
    forget_notification_fields();
    // This window is passed as the exception because its own hiding is already in progress.
    if (const auto self = weak_from_this().lock())
        hide_windows_except(get_application(), self);
    clear_tiles();
    // The registry's own hide handler closes the main window after this one;
    // the application ends with its last window.
}

// --- Listener overrides (reporting threads) --------------------------------

void FrontWindow::node_appeared(ZTSession& session)
{
    // Only the id crosses to the GUI thread, as the session is lent for the length of this call.
    // The weak pointer keeps the posted closure from prolonging the window's life.
    post_to_gui(weak_from_this(), [id = session.node_id()](FrontWindow& window) { window.on_node_appeared(id); });
}

void FrontWindow::node_gone(ZTSession& session)
{
    // The display text is read here, while the session is at hand; by the time the closure runs
    // the session may no longer be found by its id.
    post_to_gui(weak_from_this(), [id = session.node_id(), text = session.display_name() + session.display_suffix()](
                                      FrontWindow& window) { window.on_node_gone(id, text); });
}

void FrontWindow::node_property_changed(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value)
{
    // The caller's name must span the full width of a raw name, since that many bytes are copied.
    // strnlen stops at the first zero byte or at the full width, so a name that fills the field
    // without a terminator is still read within bounds.
    ZTRawName field{};
    std::copy_n(field_name, field.size(), field.begin());
    const std::string text(reinterpret_cast<const char*>(field.data()), strnlen(reinterpret_cast<const char*>(field.data()), field.size()));
    if (text != node_userid_field && text != node_avatar_field)
        return;
    post_to_gui(weak_from_this(), [id = session.node_id(), field, value](FrontWindow& window) {
        window.on_node_property_changed(id, field, value);
    });
}

void FrontWindow::discovery_state_changed(int32_t state)
{
    // The atomic exchange stores the new state and returns the old one in a single step, so
    // repeats post nothing: reports of 1, 1, 3 lead to two updates.
    if (discovery_state.exchange(state) == state)
        return;
    post_to_gui(weak_from_this(), [state](FrontWindow& window) { window.on_discovery_state(state); });
}

void FrontWindow::stream_started(const ZTMediaStreamDescriptor& stream)
{
    if (stream.value_a != 0)
        return;
    const int stream_class = stream_name_class(stream.stream_name);
    if (stream_class != 0 && stream_class != 1)
        return;
    // The engine answers on this thread; the answer is handed over.
    ZTRawName source = media_source_current_id(stream_class);
    // The current id may be a placeholder for the default or for no source, which would not match
    // the id of a removed device. Entry 0 of the class is taken instead.
    if (source == default_source_id || source == no_source_id)
        source = media_source_id(stream_class, 0);
    post_to_gui(weak_from_this(), [stream_class, source](FrontWindow& window) {
        window.on_source_in_use(stream_class, source);
    });
}

void FrontWindow::stream_stopped(const ZTMediaStreamDescriptor& stream)
{
    if (stream.value_a != 0)
        return;
    const int stream_class = stream_name_class(stream.stream_name);
    if (stream_class != 0 && stream_class != 1)
        return;
    // Marks the class as having no source, so that unplugging the device afterwards does not end
    // connections.
    post_to_gui(weak_from_this(), [stream_class](FrontWindow& window) {
        window.on_source_in_use(stream_class, no_source_id);
    });
}

void FrontWindow::viewer_connected(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    // Connections of other kinds are not handled here, whereas bind_closed forwards every kind and
    // leaves the choice to on_viewer_disconnected.
    if (binding.kind != 2)
        return;
    const std::string text = session.display_name() + session.display_suffix();
    post_to_gui(weak_from_this(), [text, binding](FrontWindow& window) { window.on_viewer_connected(text, binding); });
}

void FrontWindow::bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding)
{
    const std::string text = session.display_name() + session.display_suffix();
    post_to_gui(weak_from_this(),
                [text, binding](FrontWindow& window) { window.on_viewer_disconnected(text, binding); });
}

void FrontWindow::peer_broadcast_started(ZTSession& session, const ZTMediaBindDescriptor&)
{
    post_to_gui(weak_from_this(), [id = session.node_id()](FrontWindow& window) { window.on_node_marker_show(id); });
}

void FrontWindow::peer_broadcast_stopped(ZTSession& session, const ZTMediaBindDescriptor&)
{
    post_to_gui(weak_from_this(), [id = session.node_id()](FrontWindow& window) { window.on_node_marker_hide(id); });
}

void FrontWindow::broadcast_started()
{
    post_to_gui(weak_from_this(), [](FrontWindow& window) { window.on_broadcast_started(); });
}

void FrontWindow::broadcast_stopped()
{
    post_to_gui(weak_from_this(), [](FrontWindow& window) { window.on_broadcast_stopped(); });
}

void FrontWindow::source_changed(int32_t kind, int32_t value, int32_t removed, const uint8_t* source_id,
                                 const std::string&)
{
    if (value != 0)
        return;
    // The id is copied because the pointer belongs to the caller; it must cover the full width of
    // a raw name.
    ZTRawName id{};
    std::copy_n(source_id, id.size(), id.begin());
    post_to_gui(weak_from_this(), [kind, removed, id](FrontWindow& window) {
        window.on_capture_devices_changed(kind, removed, id);
    });
}

void FrontWindow::error_occurred(const std::string& text)
{
    // Shows nothing by itself. The text is recorded on the GUI thread, where
    // on_viewer_disconnected and release_peer_channels take the reason for their notices, so the
    // record needs no lock against them.
    post_to_gui(weak_from_this(), [text](FrontWindow&) { record_end_reason(end_reason::error, text); });
}

void FrontWindow::identity_refused(const uint8_t* node_id, const std::string& name)
{
    ZTRawName id{};
    std::copy_n(node_id, id.size(), id.begin());
    post_to_gui(weak_from_this(), [id, name](FrontWindow& window) { window.on_identity_refused(id, name); });
}

void FrontWindow::start_failed(const std::string& text)
{
    post_to_gui(weak_from_this(), [text](FrontWindow&) { record_end_reason(end_reason::start_failure, text); });
}

void FrontWindow::decoder_failed(const std::string& text)
{
    post_to_gui(weak_from_this(), [text](FrontWindow&) { record_end_reason(end_reason::decoder_failure, text); });
}

void FrontWindow::stopping()
{
    post_to_gui(weak_from_this(), [](FrontWindow& window) { window.on_framework_stopping(); });
}

void FrontWindow::starting()
{
    post_to_gui(weak_from_this(), [](FrontWindow& window) { window.on_framework_starting(); });
}

void FrontWindow::started()
{
    // Read on the reporting thread so that the closure carries the number of the start being
    // reported, even if the core has started again before it runs.
    const uint64_t start = ZTDeam::instance()->current_start();
    post_to_gui(weak_from_this(), [start](FrontWindow& window) { window.run_start_sequence(start); });
}

void FrontWindow::web_reply(const IZTWeb::Response& response)
{
    // Copied once into shared storage, so that passing the closure around copies a pointer and not
    // the whole response.
    auto copy = std::make_shared<IZTWeb::Response>(response);
    post_to_gui(weak_from_this(), [copy](FrontWindow& window) { window.on_web_reply(copy); });
}

void FrontWindow::on_theme_changed(int32_t theme)
{
    apply_theme(theme);
}

// --- Reactions (GUI thread) ------------------------------------------------

void FrontWindow::run_start_sequence(uint64_t start)
{
    // Zero means there is no start to handle. on_show_window and started() may both post the same
    // one: if 5 arrives twice, the second is dropped, and a restart numbered 6 runs the sequence
    // again.
    if (start == 0 || start == start_sequence_run)
        return;
    // Stored before the sequence runs, so a repeat that arrives in the middle of it is turned away
    // too.
    start_sequence_run = start;
    on_framework_started();
}

bool FrontWindow::on_framework_starting()
{
    listen_to_center();
    return false;
}

bool FrontWindow::on_discovery_state(int32_t state)
{
    VelmoraAppInfo info;
    std::string text;
    // States other than 1, 2 and 3 leave the window as it was and do not arm the start notices.
    switch (state) {
    case 1:
        text = info.status_please_wait();
        break;
    case 2:
        text = info.status_no_connection();
        break;
    case 3:
        text = info.status_discovery();
        break;
    default:
        return false;
    }
    // Outside discovery the known peers no longer hold, so their tiles give way to a single one
    // without a node id. Clearing first matters: going from state 1 to 2 would otherwise leave two
    // such tiles.
    if (state != 3) {
        clear_tiles();
        create_tile(ZTRawName{});
    }
    if (discovery_status)
        discovery_status->set_text(text);
    if (discovery_image)
        discovery_image->set_visible(state == 3);
    arm_start_notices();
    return false;
}

// The flag lets the first known state start the timer and makes later ones leave it alone. A
// second timer would also overwrite the stored connection, and the destructor could then no longer
// cut the first.
void FrontWindow::arm_start_notices()
{
    if (!discovery_notice_armed)
        start_notices = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::on_start_notices),
                                                       start_notices_delay_ms);
    discovery_notice_armed = true;
}

bool FrontWindow::on_viewer_connected(const std::string& display_text, const ZTMediaBindDescriptor& binding)
{
    Notifications::instance()->user_connected(display_text, channel_display_name(binding.channel_name));
    // The engine takes a new offer once the channel's old binding is gone,
    // and may report it before that binding's close: the old record gives
    // way (its unbind names the old binding, which the engine has ended),
    // or the new binding would find the channel taken and its offer would
    // wait unanswered.
    if (binder_holds_other_binding(binding))
        binder_unbind(binding.channel_name, false);
    // The channel has to be opened before it is bound: opening passes the peer, sequence id and
    // kind, while binding names just the channel. release_peer_channels later finds the viewer by
    // that peer id.
    binder_open_channel(binding.channel_name, binding.peer_id, binding.sequence_id, binding.kind);
    binder_bind(binding.channel_name);
    // With broadcast channels configured or a broadcast running, the hold is left to
    // on_broadcast_started.
    if (ZTConfig::instance()->broadcast_channels == 0 && ZTBinder::instance()->state != binder_broadcasting)
        hold_awake();
    return false;
}

bool FrontWindow::on_viewer_disconnected(const std::string& display_text, const ZTMediaBindDescriptor& binding)
{
    // A close that comes after its channel was bound anew: the new binding
    // keeps its channel and the display awake, and its user hears nothing.
    if (binder_holds_other_binding(binding))
        return false;
    const Glib::ustring source = channel_display_name(binding.channel_name);
    binder_unbind(binding.channel_name, false);
    // Taken before the kind is tested, because the reason decides whether a binding of another
    // kind is worth a notice. Kind 1 with an empty reason ends silently; kind 1 with a recorded
    // error is told to the user. The early return skips no release of its own hold, as
    // on_viewer_connected is reached by kind 2 alone.
    const std::string reason = take_end_reason();
    if (binding.kind != 2 && reason.empty())
        return false;
    // The video window may have told of this end already.
    if (binding_end_untold(binding.sequence_id))
        Notifications::instance()->user_disconnected(display_text, source, reason);
    // During a broadcast one viewer leaving does not end the stream, so the hold stays until
    // on_broadcast_stopped.
    if (ZTBinder::instance()->state != binder_broadcasting)
        release_awake();
    return false;
}

// The marker needs at least two channels in the session, and on_node_marker_hide uses the opposite
// test: a session that goes from two channels to one loses it, one that still has two keeps it.
// The count is read when the closure runs, not when the report came. A missing tile or session
// changes nothing.
bool FrontWindow::on_node_marker_show(const ZTRawName& node_id)
{
    FrontWindowUser* tile = find_tile(node_id);
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    if (tile && session && session->channels().size() >= 2)
        set_tile_marker(tile, true);
    return false;
}

bool FrontWindow::on_node_marker_hide(const ZTRawName& node_id)
{
    FrontWindowUser* tile = find_tile(node_id);
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    if (tile && session && session->channels().size() < 2)
        set_tile_marker(tile, false);
    return false;
}

// Raises a window that is already open under this key and opens one only when there is none, so
// repeated starts do not stack them up.
void FrontWindow::open_total_window()
{
    if (!raise_window<TotalWindow>(get_application(), WindowKey{}))
        open_window<TotalWindow>(get_application(), {});
}

bool FrontWindow::on_broadcast_started()
{
    const Glib::ustring text = Glib::ustring(translated("Live broadcast is started")) + ". " +
                               stream_description(uint32_t(ZTConfig::instance()->broadcast_channels));
    Notifications::instance()->show(translated("Information"), text);
    open_total_window();
    IncomingWindowsManager::instance()->close_all(get_application());
    // on_broadcast_stopped gives this hold back; if a viewer had already taken it, nothing changes
    // here.
    hold_awake();
    return false;
}

bool FrontWindow::on_broadcast_stopped()
{
    Notifications::instance()->show(translated("Information"), translated("Live broadcast is stopped"));
    hide_window<TotalWindow>(get_application(), WindowKey{});
    IncomingWindowsManager::instance()->close_all(get_application());
    release_awake();
    return false;
}

bool FrontWindow::on_capture_devices_changed(int32_t kind, int32_t removed, const ZTRawName& source_id)
{
    // Zero reports a device that was added, which disturbs no connection; the rest of the method
    // deals with removals.
    if (removed == 0) {
        keep_screencast_token();
        return false;
    }
    // Kind 0 is compared with the audio source and kind 1 with the video source; removal of any
    // other kind counts as in use. Unplugging a second camera that is not streaming therefore ends
    // nothing.
    const bool in_use = kind == 0 ? source_id == audio_source_in_use
                        : kind == 1 ? source_id == video_source_in_use
                                    : true;
    if (!in_use)
        return false;
    const auto application = get_application();
    const auto binder = ZTBinder::instance();
    // The notice depends on an active binding, so losing a device while idle stays silent.
    if (binder->is_active(ZTRawName{})) {
        binder_unbind(ZTRawName{}, false);
        Notifications::instance()->show(translated("Streamer configuration"),
                                        Glib::ustring(translated("Environment configuration was changed")) + ". " +
                                            translated("All connections were terminated"));
        hide_window<VideoWindow>(application, WindowKey{});
        IncomingWindowsManager::instance()->close_all(application);
    }
    if (binder->state == binder_broadcasting) {
        hide_window<TotalWindow>(application, WindowKey{});
        binder_stop_broadcast(false);
        // Without this, on_viewer_connected would still see broadcast channels configured and not
        // keep the display awake for the next viewer.
        ZTConfig::instance()->broadcast_channels = 0;
    }
    release_awake();
    return false;
}

bool FrontWindow::on_identity_refused(const ZTRawName& node_id, const std::string& name)
{
    // A node without a name is identified by the first four bytes of its id in hexadecimal.
    Notifications::instance()->identity_refused(name.empty() ? bytes_to_hex(node_id.data(), 4) : name);
    return false;
}

// Class 0 is audio and class 1 video; other classes are ignored. stream_stopped comes through here
// as well, with the id that stands for no source.
bool FrontWindow::on_source_in_use(int32_t stream_class, const ZTRawName& source_id)
{
    if (stream_class == 0)
        audio_source_in_use = source_id;
    else if (stream_class == 1)
        video_source_in_use = source_id;
    return false;
}

// Ends what is bound to one peer when the peer itself is gone. Returns false if the binder knows
// nothing of it, and true once its channels have been released.
bool FrontWindow::release_peer_channels(const ZTRawName& node_id, const std::string& display_text)
{
    const auto binder = ZTBinder::instance();
    if (binder->find_peer_by_channel(node_id) == ZTRawName{})
        return false;
    // Only this peer's channels: in a broadcast, the other viewers stay.
    // Unbinding clears a channel's kind and sequence id: read before.
    struct Gone {
        ZTRawName key;
        bool served;
        ZTRawName sequence_id;
    };
    // Gathered first and unbound afterwards, so the binder's list is not changed while it is
    // walked. With channels A (peer X, mode 2), B (peer Y) and C (peer X, mode 1), losing X
    // unbinds A and C, may announce A, and leaves B alone.
    std::vector<Gone> gone;
    for (const auto& channel : binder->channels)
        if (channel->peer_id == node_id)
            gone.push_back({channel->key, channel->mode == 2, channel->sequence_id});
    for (const Gone& channel : gone) {
        binder_unbind(channel.key, false);
        // A viewer served here that left (quit, restarted its core, or
        // stopped answering) ends its binding with the node: the engine's
        // close report, when it still comes, finds no peer to name.
        if (channel.served && binding_end_untold(channel.sequence_id))
            Notifications::instance()->user_disconnected(display_text, channel_display_name(channel.key),
                                                         take_end_reason());
    }
    if (binder->state != binder_broadcasting)
        release_awake();
    return true;
}

// The flag makes repeated calls harmless: however many viewers connect, one keep_awake is
// outstanding, to be matched by one allow_sleep. It has no lock and belongs to the GUI thread.
void FrontWindow::hold_awake()
{
    if (awake_held_)
        return;
    awake_held_ = true;
    ZTDisplay::instance()->keep_awake();
}

// Does nothing without a hold, so the paths that end a connection, a broadcast or the window can
// call it without checking first.
void FrontWindow::release_awake()
{
    if (!awake_held_)
        return;
    awake_held_ = false;
    ZTDisplay::instance()->allow_sleep();
}
