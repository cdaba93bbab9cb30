#include "windows/channels_dialog.h"

#include <algorithm>

#include "window/window_factory.h"

ChannelsDialog::ChannelsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

std::shared_ptr<ChannelsDialog> run_channels_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                    const std::shared_ptr<Gtk::Window>& parent,
                                                    const uint8_t* node_id)
{
    auto dialog = create_window<ChannelsDialog>(application, parent, WindowKey{});
    if (!dialog)
        return {};
    std::copy_n(node_id, dialog->node_id.size(), dialog->node_id.begin());
    run_dialog(application, dialog);
    return dialog;
}
