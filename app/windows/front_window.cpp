#include "windows/front_window.h"

#include "notify/notifications.h"
#include "window/application.h"

FrontWindow::FrontWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraWindow(cobject)
{
    builder->get_widget("logo_image", logo_image_);
    show_connection_ = signal_show().connect(sigc::mem_fun(*this, &FrontWindow::on_show_window));
    // Before the registry's hide handler, while the window still has its
    // application.
    hide_connection_ = signal_hide().connect(sigc::mem_fun(*this, &FrontWindow::on_hide_window));
}

FrontWindow::~FrontWindow()
{
    hide_connection_.disconnect();
    show_connection_.disconnect();
    forget_notification_fields();
}

int FrontWindow::run()
{
    show_all();
    return 0;
}

void FrontWindow::on_theme_changed(int32_t) {}

void FrontWindow::on_show_window()
{
    auto notifications = Notifications::instance();
    notifications->main_window = this;
    notifications->logo_image = logo_image_;
}

void FrontWindow::forget_notification_fields()
{
    auto notifications = Notifications::instance();
    if (notifications->main_window != this)
        return;
    notifications->main_window = nullptr;
    notifications->logo_image = nullptr;
}

void FrontWindow::on_hide_window()
{
    forget_notification_fields();
    if (const auto self = weak_from_this().lock())
        hide_windows_except(get_application(), self);
}
