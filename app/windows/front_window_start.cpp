// The main window's start-up sequence after each core start, its notices
// step and its start watchdog.
#include "windows/front_window.h"

bool FrontWindow::on_framework_started()
{
    return false;
}

bool FrontWindow::on_framework_stopping()
{
    return false;
}

bool FrontWindow::on_codec_setup_failed(std::shared_ptr<int32_t>)
{
    return false;
}

bool FrontWindow::on_start_tick()
{
    return true;
}

bool FrontWindow::on_start_notices()
{
    return false;
}
