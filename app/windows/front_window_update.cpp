// The main window's automatic update check.
#include "windows/front_window.h"

bool FrontWindow::on_update_timer()
{
    return false;
}

bool FrontWindow::on_web_reply(std::shared_ptr<IZTWeb::Response>)
{
    return false;
}

void FrontWindow::on_update_check_reply(const IZTWeb::Response&) {}
