/*
 * Fills a combo box with one entry for each broadcast channel of the session found under node_id,
 * runs the dialog and turns the active row back into a channel key. The row number is the only
 * link between the two: broadcast_channel_key gives both the label of row i and the result for it,
 * so rows must stay in index order. run_channels_dialog sets node_id between building and running,
 * and returns the dialog so that the choice can be read from it.
 */
#include "windows/channels_dialog.h"

#include <algorithm>

#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/center_notify.h"
#include "texts/interface_texts.h"
#include "window/window_factory.h"
#include "windows/statistic_window.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t dialog_picture = 114;
constexpr int picture_side = 128;

}  // namespace

ChannelsDialog::ChannelsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject)
{
    builder->get_widget("channels_combobox", channels_combobox);
    builder->get_widget("channels_image", channels_image);
    builder->get_widget("connect_button", connect_button);
    if (connect_button)
        connect_button->set_label(translated("Connect"));
    set_image_from_inline(channels_image, load_png_resource(dialog_picture), picture_encoded, picture_side,
                          picture_side);
    set_title(translated("Channels list"));
}

int ChannelsDialog::run()
{
    // Cleared before the early return, so that a choice from an earlier run cannot outlive a
    // failed or cancelled one.
    chosen_channel.fill(0);
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    if (!session)
        return -1;
    const auto count = static_cast<int32_t>(session->channels().size());
    if (channels_combobox) {
        channels_combobox->remove_all();
        for (int32_t i = 0; i < count; ++i)
            channels_combobox->append(channel_display_name(broadcast_channel_key(i)));
        if (count > 0)
            channels_combobox->set_active(0);
    }
    const int response = VelmoraDialog::run();
    // A list without channels has no active row: confirming it chooses none.
    const int row = channels_combobox ? channels_combobox->get_active_row_number() : -1;
    // A cancelled dialog still has an active row, so the row alone does not prove a choice.
    if (response == Gtk::RESPONSE_OK && row >= 0)
        chosen_channel = broadcast_channel_key(row);
    return response;
}

std::shared_ptr<ChannelsDialog> run_channels_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                    const std::shared_ptr<Gtk::Window>& parent,
                                                    const uint8_t* node_id)
{
    auto dialog = create_window<ChannelsDialog>(application, parent, WindowKey{});
    if (!dialog)
        return {};
    // node_id must point to at least 32 readable bytes, the size of the array.
    std::copy_n(node_id, dialog->node_id.size(), dialog->node_id.begin());
    run_dialog(application, dialog);
    return dialog;
}
