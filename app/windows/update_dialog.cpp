#include "windows/update_dialog.h"

#include "settings/storage.h"
#include "window/window_factory.h"

UpdateDialog::UpdateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}

std::shared_ptr<UpdateDialog> run_update_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const IZTWeb::Response& response)
{
    auto dialog = create_window<UpdateDialog>(application, parent, WindowKey{});
    if (!dialog)
        return {};
    dialog->reply = response;
    run_dialog(application, dialog);
    return dialog;
}

void delete_update_file()
{
    const VelmoraAppPath paths;
    DiskIO disk;
    for (const char* extension : {"msi", "exe", "bin", "deb"})
        disk.remove(paths.file_path("update", extension));
}
