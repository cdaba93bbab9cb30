/*
 * Shows the running figures of the local broadcast and turns button presses into binder calls. The
 * constructor fetches the widgets, fills in the texts and connects the signals. Showing the window
 * registers it with the notification centre and the theme, and hiding it undoes both. In between,
 * total_statistics hands each record to the GUI thread, where show_totals writes the labels. The
 * disconnect and stop handlers ask through confirmed before they touch any binding; the disconnect
 * handlers then refresh the statistics windows, while stopping closes this one.
 */
#include "windows/total_window.h"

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
#include "windows/gui_thread.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t banner_picture = 154;
constexpr int banner_height = 200;

void set_text(Gtk::Label* label, const Glib::ustring& text)
{
    // A label the builder did not deliver stays null and is skipped, so a layout without it still
    // works.
    if (label)
        label->set_text(text);
}

}  // namespace

Glib::ustring total_encryption_text(int32_t flags)
{
    // Only the two lowest bits count: 7 reads as 3 and names both ciphers, while 4 leaves 0 and
    // gives the translated "N/A".
    switch (flags & 3) {
    case 3:
        return "AES-128 / AES-256";
    case 1:
        return "AES-128";
    case 2:
        return "AES-256";
    default:
        return translated("N/A");
    }
}

TotalWindow::TotalWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraWindow(cobject)
{
    builder->get_widget("resolution_field_label", resolution_field_label);
    builder->get_widget("encryption_field_label", encryption_field_label);
    builder->get_widget("bitrate_field_label", bitrate_field_label);
    builder->get_widget("time_field_label", time_field_label);
    builder->get_widget("connected_field_label", connected_field_label);
    builder->get_widget("resolution_value_label", resolution_value_label);
    builder->get_widget("encryption_value_label", encryption_value_label);
    builder->get_widget("bitrate_value_label", bitrate_value_label);
    builder->get_widget("time_value_label", time_value_label);
    builder->get_widget("connected_value_label", connected_value_label);
    builder->get_widget("channel_combobox", channel_combobox);
    builder->get_widget("info_button", info_button);
    builder->get_widget("disconnect_button", disconnect_button);
    builder->get_widget("disconnectall_button", disconnectall_button);
    builder->get_widget("stop_button", stop_button);
    builder->get_widget("hd_p2m_label", hd_p2m_label);
    builder->get_widget("flow_image", flow_image);
    builder->get_widget("main_separator", main_separator);

    set_text(resolution_field_label, translated("Encoder resolution"));
    set_text(encryption_field_label, translated("Encryption support"));
    set_text(bitrate_field_label, translated("Total bitrate"));
    set_text(time_field_label, translated("Broadcast time"));
    set_text(connected_field_label, translated("Connected nodes"));
    // The values read "N/A" until the first record arrives through total_statistics.
    for (Gtk::Label* value : {resolution_value_label, encryption_value_label, bitrate_value_label, time_value_label,
                              connected_value_label})
        set_text(value, translated("N/A"));

    const std::pair<Gtk::Button*, Glib::ustring> labels[] = {
        {info_button, translated("Information")},
        {disconnect_button, translated("Disconnect")},
        {disconnectall_button, translated("Disconnect all")},
        {stop_button, translated("Stop broadcast")},
    };
    for (const auto& [button, label] : labels)
        if (button)
            button->set_label(label);
    if (info_button)
        info_button->signal_clicked().connect(sigc::mem_fun(*this, &TotalWindow::on_info_clicked));
    if (disconnect_button)
        disconnect_button->signal_clicked().connect(sigc::mem_fun(*this, &TotalWindow::on_disconnect_clicked));
    if (disconnectall_button)
        disconnectall_button->signal_clicked().connect(sigc::mem_fun(*this, &TotalWindow::on_disconnect_all_clicked));
    if (stop_button)
        stop_button->signal_clicked().connect(sigc::mem_fun(*this, &TotalWindow::on_stop_clicked));
    // Registration waits for the show signal because shared_from_this cannot be used inside a
    // constructor: no shared pointer owns the object yet.
    signal_show().connect(sigc::mem_fun(*this, &TotalWindow::on_shown));
    signal_hide().connect(sigc::mem_fun(*this, &TotalWindow::on_hidden));

    // A negative count is taken as 0; without this, -1 would reach stream_description below as
    // 4294967295.
    const int32_t count = std::max(ZTConfig::instance()->broadcast_channels, 0);
    if (channel_combobox) {
        // The labels count from 1 but the rows from 0: "Channel 1" is row 0, and the row number is
        // what selected_channel_key passes on.
        for (int32_t i = 1; i <= count; ++i)
            channel_combobox->append(Glib::ustring(translated("Channel")) + " " + std::to_string(i));
        channel_combobox->set_active(0);
    }
    set_title(stream_description(static_cast<uint32_t>(count)));
    set_image_from_inline(flow_image, load_png_resource(banner_picture), picture_encoded, -1, banner_height);
}

int TotalWindow::run()
{
    show_all();
    // Has to follow show_all, which would make the label visible again.
    if (hd_p2m_label)
        hd_p2m_label->hide();
    return 0;
}

ZTRawName TotalWindow::selected_channel_key() const
{
    // A missing combo box is treated like one without an active row, which also answers -1, as
    // happens when no channel is configured.
    return broadcast_channel_key(channel_combobox ? channel_combobox->get_active_row_number() : -1);
}

void TotalWindow::show_totals(const ZTMediaTotalInfo& info)
{
    set_text(resolution_value_label, format_resolution(info.video_mode, true));
    // The field called value carries the encryption bits.
    set_text(encryption_value_label, total_encryption_text(info.value));
    // One figure covers both media: 4000 audio and 96000 video bytes are passed on as 100000.
    set_text(bitrate_value_label, bitrate_text(info.audio_bytes + info.video_bytes));
    set_text(time_value_label, statistic_duration_text(info.elapsed_ms));
    set_text(connected_value_label, std::to_string(info.bindings));
}

bool TotalWindow::confirmed(const Glib::ustring& question)
{
    // shared_from_this throws unless a shared pointer owns the window, so the window must be held
    // by one before any button that asks can be used.
    const auto dialog =
        show_question_dialog(get_application(), shared_from_this(), translated("Multichannel streamer"), question);
    // Result 0 is the "Yes" answer; a dialog that could not be made counts as a refusal, so
    // nothing is disconnected without consent.
    return dialog && dialog->result == 0;
}

void TotalWindow::on_info_clicked()
{
    IncomingWindowsManager::instance()->open(get_application(), selected_channel_key());
}

void TotalWindow::on_disconnect_clicked()
{
    if (!confirmed(translated("Do you want to disconnect client?")))
        return;
    // Read once, after the answer, so that the unbinding and the refresh name the same channel.
    const ZTRawName channel = selected_channel_key();
    binder_unbind(channel, false);
    IncomingWindowsManager::instance()->refresh_channel(get_application(), channel);
}

void TotalWindow::on_disconnect_all_clicked()
{
    if (!confirmed(translated("Do you want to disconnect all clients?")))
        return;
    binder_unbind(ZTRawName{}, false);
    // The broadcast and broadcast_channels stay untouched here, unlike in on_stop_clicked, so the
    // rows of the combo box remain valid.
    IncomingWindowsManager::instance()->refresh_all(get_application());
}

void TotalWindow::on_stop_clicked()
{
    if (!confirmed(translated("Do you want to stop broadcast?")))
        return;
    binder_unbind(ZTRawName{}, false);
    binder_stop_broadcast(false);
    // With the count at 0, a totals window built later lists no channels. The statistics windows
    // need no refresh here, since closing this window leads to on_hidden, which closes them.
    ZTConfig::instance()->broadcast_channels = 0;
    // This window itself: the registry's lookup would answer the oldest
    // totals window.
    close();
}

void TotalWindow::on_theme_changed(int32_t system_state)
{
    if (!main_separator)
        return;
    ZUCSSSeparator rule;
    rule.set_background_color(theme_separator_color(system_state));
    apply_css(*main_separator, rule.to_css(), "");
}

void TotalWindow::on_shown()
{
    ZTCenterNotify::instance()->add_listener(shared_from_this());
    const auto theme = ZUTheme::instance();
    // The current state is applied by hand once, so the separator has its colour without waiting
    // for a theme change; the observer registered next covers later ones.
    on_theme_changed(theme->effective_state());
    theme->add_observer(shared_from_this());
}

void TotalWindow::on_hidden()
{
    // Gtk::Window's destructor may hide it again: nothing is registered then.
    const auto self = weak_from_this().lock();
    // During destruction the weak pointer can no longer be locked, where shared_from_this would
    // throw. Otherwise self also keeps the window alive until both registrations are removed.
    if (!self)
        return;
    IncomingWindowsManager::instance()->close_all(get_application());
    ZUTheme::instance()->remove_observer(self);
    ZTCenterNotify::instance()->remove_listener(self);
}

void TotalWindow::total_statistics(const ZTMediaTotalInfo& info)
{
    // The record is captured by value because the lambda may run after this call has returned. The
    // weak pointer means that a queued update does not by itself keep a closed window alive.
    post_to_gui(weak_from_this(), [info](TotalWindow& window) { window.show_totals(info); });
}
