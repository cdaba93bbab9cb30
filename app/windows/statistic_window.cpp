/*
 * Shows the running figures of one media channel and lets the user end a session that this node
 * sends. run() fixes the key and fills the window, and showing it registers it with the
 * notification centre and the theme. Events from the centre are copied and posted to the GUI
 * thread, where statistics and closed bindings are dropped unless they concern
 * selected_channel_key(). Matching statistics fill the labels, while a closed binding takes them
 * back to N/A through reset_fields(). Hiding the window undoes the registration.
 */
#include "windows/statistic_window.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "avatar/avatar.h"
#include "dialogs/dialog_texts.h"
#include "dialogs/message_dialog.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/binder.h"
#include "services/runtime_config.h"
#include "settings/values.h"
#include "style/css.h"
#include "texts/interface_texts.h"
#include "window/window_factory.h"
#include "windows/binding_ends.h"
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t default_picture = 116;
constexpr int picture_side = 128;

bool is_zero(const ZTRawName& name)
{
    return std::all_of(name.begin(), name.end(), [](uint8_t b) { return b == 0; });
}

// Deduces the widget class from the member passed in, so each member is fetched as its declared
// type. A member may stay null, which is why later uses test the pointer first.
template <class Widget>
void look_up(const Glib::RefPtr<Gtk::Builder>& builder, const char* id, Widget*& widget)
{
    builder->get_widget(id, widget);
}

void set_text(Gtk::Label* label, const Glib::ustring& text)
{
    if (label)
        label->set_text(text);
}

}  // namespace

std::string statistic_resolution_text(const netvideo_mode& mode)
{
    // Works on a copy because the mode belongs to the caller's record. A portrait stream of 1080 x
    // 1920 is shown as 1920 x 1080, with the rate untouched.
    netvideo_mode shown = mode;
    if (shown.width < shown.height)
        std::swap(shown.width, shown.height);
    return format_resolution(shown, true);
}

Glib::ustring statistic_encryption_text(int32_t flags)
{
    // The stronger cipher is tested first, so flags of 3, with both bits set, read as AES-256.
    if (flags & 2)
        return "AES-256";
    if (flags & 1)
        return "AES-128";
    return translated("N/A");
}

std::string statistic_duration_text(uint64_t milliseconds)
{
    const time_t seconds = static_cast<time_t>(milliseconds / 1000);
    std::tm day{};
    // UTC keeps the local time zone's offset out of the duration: 3725000 ms are 3725 s and give
    // "01:02:05", while 90000000 ms (25 hours) wrap round to "01:00:00".
    gmtime_r(&seconds, &day);
    char text[32] = {};
    std::strftime(text, sizeof text, "%H:%M:%S", &day);
    return text;
}

ZTRawName broadcast_channel_key(int32_t row)
{
    ZTRawName key{};
    char text[33] = {};
    // Row 10 gives "p2m.bnd.0000000A.chnl", 21 characters. Both buffers start zeroed, so the bytes
    // after the text are zero and whole keys can be compared with ==.
    std::snprintf(text, sizeof text, "p2m.bnd.%08X.chnl", static_cast<uint32_t>(row));
    std::copy_n(text, key.size(), key.begin());
    return key;
}

StatisticWindow::StatisticWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraWindow(cobject)
{
    look_up(builder, "main_grid", main_grid);
    look_up(builder, "channel_combobox", channel_combobox);
    look_up(builder, "icon_image", icon_image);
    look_up(builder, "resolution_field_label", resolution_field_label);
    look_up(builder, "encryption_field_label", encryption_field_label);
    look_up(builder, "bitrate_field_label", bitrate_field_label);
    look_up(builder, "connected_field_label", connected_field_label);
    look_up(builder, "source_field_label", source_field_label);
    look_up(builder, "resolution_value_label", resolution_value_label);
    look_up(builder, "encryption_value_label", encryption_value_label);
    look_up(builder, "bitrate_value_label", bitrate_value_label);
    look_up(builder, "connected_value_label", connected_value_label);
    look_up(builder, "source_value_label", source_value_label);
    look_up(builder, "info1_separator", info1_separator);
    look_up(builder, "info2_separator", info2_separator);
    look_up(builder, "disconnect_button", disconnect_button);

    if (disconnect_button) {
        disconnect_button->set_label(translated("Disconnect"));
        disconnect_button->signal_clicked().connect(sigc::mem_fun(*this, &StatisticWindow::on_disconnect_clicked));
    }
    set_image_from_inline(icon_image, load_png_resource(default_picture), picture_encoded, picture_side,
                          picture_side);
    if (channel_combobox)
        channel_combobox->signal_changed().connect(sigc::mem_fun(*this, &StatisticWindow::reset_fields));
    // Registration with the centre and the theme waits for the show signal, since
    // shared_from_this() cannot be used before a shared pointer owns the window, which is not yet
    // so in the constructor.
    signal_show().connect(sigc::mem_fun(*this, &StatisticWindow::on_shown));
    signal_hide().connect(sigc::mem_fun(*this, &StatisticWindow::on_hidden));
}

int StatisticWindow::run()
{
    // Set before anything else, as selected_channel_key() and hide_unless_broadcasting() both go
    // by the key. An all-zero channel id leaves the key zero, which makes this window a chooser.
    key = WindowKey(channel_id.data());
    // Shows every child too, so the widgets this kind does without have to be hidden after this
    // call, not before.
    show_all();
    if (kind == statistic_kind_information) {
        if (peer_picture.ask())
            show_peer_picture(peer_picture.picture());
        if (disconnect_button)
            disconnect_button->hide();
        if (info2_separator)
            info2_separator->hide();
    }
    if (channel_combobox) {
        if (!is_zero(channel_id)) {
            channel_combobox->hide();
        } else {
            channel_combobox->show();
            channel_combobox->remove_all();
            const int32_t count = std::max(ZTConfig::instance()->broadcast_channels, 0);
            // Channels are appended in index order because selected_channel_key() derives the
            // channel name from the row number alone: row 3 must be channel 3.
            for (int32_t i = 0; i < count; ++i)
                channel_combobox->append(channel_display_name(broadcast_channel_key(i)));
            channel_combobox->set_active(0);
        }
    }
    // Needed even though selecting a row also resets through the changed signal, because a window
    // with a fixed channel selects no row.
    reset_fields();
    return 0;
}

ZTRawName StatisticWindow::selected_channel_key() const
{
    if (!key.is_zero())
        return key.bytes;
    return broadcast_channel_key(channel_combobox ? channel_combobox->get_active_row_number() : -1);
}

// Runs at opening, on a new choice in the combo box and when a session ends. It puts back the
// opener's title, which show_statistics() may have replaced with the peer's name, and keeps the
// button disabled until figures arrive again.
void StatisticWindow::reset_fields()
{
    set_title(title);
    set_text(resolution_field_label,
             kind == statistic_kind_information ? translated("Resolution") : translated("Display resolution"));
    set_text(encryption_field_label, translated("Encryption"));
    set_text(bitrate_field_label, translated("Bitrate"));
    set_text(connected_field_label, translated("Connected time"));
    set_text(source_field_label, translated("Source"));
    for (Gtk::Label* value : {resolution_value_label, encryption_value_label, bitrate_value_label,
                              connected_value_label, source_value_label})
        set_text(value, translated("N/A"));
    if (disconnect_button)
        disconnect_button->set_sensitive(false);
}

void StatisticWindow::show_statistics(const ZTMediaChannelInfo& info)
{
    // The channel name alone is not enough: the binding's kind must match too, because it decides
    // below whether the sending or the receiving half of the record is read.
    if (info.binding.channel_name != selected_channel_key() || info.binding.kind != kind)
        return;
    const bool sending = kind != statistic_kind_information;
    const netvideo_mode& mode = sending ? info.video_send_mode_b : info.video_receive_mode_b;
    const int32_t flags = sending ? info.video_send_flags : info.video_receive_flags;
    const uint64_t bits = sending ? info.video_send_bytes + info.audio_send_bytes
                                  : info.video_receive_bytes + info.audio_receive_bytes;
    const auto center = ZTCenterNotify::instance();
    // Without a session for the peer, the title stays as it was and the figures are still filled
    // in.
    if (const auto session = center->find_session(info.binding.peer_id.data()))
        set_title(session->display_name() + session->display_suffix());
    // A matching record shows that there is a session to end, so the button that reset_fields()
    // disabled comes back here.
    if (disconnect_button && !disconnect_button->get_sensitive())
        disconnect_button->set_sensitive(true);
    set_text(resolution_value_label, statistic_resolution_text(mode));
    set_text(encryption_value_label, statistic_encryption_text(flags));
    set_text(bitrate_value_label, bitrate_text(bits));
    set_text(connected_value_label, statistic_duration_text(info.connected_ms));
    set_text(source_value_label, channel_display_name(info.binding.channel_name));
}

// Draws from the peer's current session, so with no session, or when nothing could be drawn, the
// image already in place stays.
void StatisticWindow::show_peer_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    if (!icon_image)
        return;
    const auto session = ZTCenterNotify::instance()->find_session(source_node_id.data());
    if (!session)
        return;
    if (const auto drawn = draw_node_avatar(*session, picture, picture_side, picture_side))
        icon_image->set(drawn);
}

void StatisticWindow::on_peer_gone(const ZTRawName& node_id)
{
    const auto binder = ZTBinder::instance();
    if (!binder->is_active(ZTRawName{}))
        return;
    if (binder->find_peer_by_channel(node_id) == selected_channel_key())
        reset_fields();
}

void StatisticWindow::on_binding_closed(const ZTMediaBindDescriptor& binding)
{
    // A late close of the channel's previous binding leaves the new one's
    // window as it is.
    if (binding.channel_name != selected_channel_key() || binder_holds_other_binding(binding))
        return;
    reset_fields();
    hide_unless_broadcasting();
}

void StatisticWindow::hide_unless_broadcasting()
{
    // A chooser window stays open for the next channel, and during a broadcast windows with a key
    // stay as well; both then remain showing the empty figures.
    if (ZTBinder::instance()->state == binder_broadcasting || key.is_zero())
        return;
    // Hidden itself: the registry's lookup by key would find the oldest
    // window of the same channel, which is this one anyway.
    hide();
}

void StatisticWindow::on_disconnect_clicked()
{
    const auto application = get_application();
    // Holds a reference for the whole handler, so the window outlives the question and the hide at
    // the end.
    const auto self = shared_from_this();
    const auto question = show_question_dialog(application, self, translated("Disconnect"),
                                               translated("Do you want to finish current session?"));
    if (!question || question->result != 0)
        return;
    // Read once after the answer, so that the unbinding and the refresh of the other windows act
    // on the same channel.
    const ZTRawName channel = selected_channel_key();
    binder_unbind(channel, false);
    reset_fields();
    IncomingWindowsManager::instance()->refresh_channel(application, channel);
    hide_unless_broadcasting();
}

void StatisticWindow::on_theme_changed(int32_t system_state)
{
    ZUCSSSeparator rule;
    rule.set_background_color(theme_separator_color(system_state));
    for (Gtk::Separator* separator : {info1_separator, info2_separator})
        if (separator)
            apply_css(*separator, rule.to_css(), "");
}

void StatisticWindow::on_shown()
{
    ZTCenterNotify::instance()->add_listener(shared_from_this());
    const auto theme = ZUTheme::instance();
    // Colours the separators at once, rather than leaving them uncoloured until the theme next
    // changes.
    on_theme_changed(theme->effective_state());
    theme->add_observer(shared_from_this());
}

void StatisticWindow::on_hidden()
{
    // Gtk::Window's destructor may hide it again: nothing is registered then.
    const auto self = weak_from_this().lock();
    // An expired weak pointer locks to null here, where shared_from_this() would throw
    // std::bad_weak_ptr.
    if (!self)
        return;
    // The registry's own hide handler drops the window; closing it again by
    // its key would close another window when the key is all zero.
    ZUTheme::instance()->remove_observer(self);
    ZTCenterNotify::instance()->remove_listener(self);
}

void StatisticWindow::node_gone(ZTSession& session)
{
    // Captures the node id by value: the session is only borrowed for this call and may be gone
    // when the GUI thread runs the lambda.
    post_to_gui(weak_from_this(), [node = session.node_id()](StatisticWindow& window) { window.on_peer_gone(node); });
}

void StatisticWindow::node_property_changed(ZTSession& session, const uint8_t*, const ZTBuffer&)
{
    // This comparison runs on the centre's thread without a lock, so source_node_id must not
    // change while the window is registered. Which property changed is not looked at; any change
    // by the peer prompts the picture.
    if (session.node_id() != source_node_id)
        return;
    post_to_gui(weak_from_this(), [](StatisticWindow& window) { window.peer_picture.changed(); });
}

void StatisticWindow::channel_statistics(const ZTMediaChannelInfo& info)
{
    // The whole record is copied into the lambda, as the reference need not outlive this call. The
    // weak pointer keeps a waiting post from holding the window alive.
    post_to_gui(weak_from_this(), [info](StatisticWindow& window) { window.show_statistics(info); });
}

void StatisticWindow::bind_closed(ZTSession&, const ZTMediaBindDescriptor& binding)
{
    post_to_gui(weak_from_this(),
                [binding](StatisticWindow& window) { window.on_binding_closed(binding); });
}
