// The main window's user tiles and connecting to a user.
#include "windows/front_window.h"

bool FrontWindow::on_node_appeared(const ZTRawName&)
{
    return false;
}

bool FrontWindow::on_node_gone(const ZTRawName&)
{
    return false;
}

bool FrontWindow::on_node_property_changed(const ZTRawName&, const ZTRawName&, const ZTBuffer&)
{
    return false;
}

void FrontWindow::add_tile(const ZTRawName&) {}

FrontWindowUser* FrontWindow::create_tile(const ZTRawName&)
{
    return nullptr;
}

FrontWindowUser* FrontWindow::find_tile(const ZTRawName&)
{
    return nullptr;
}

void FrontWindow::remove_tile(const ZTRawName&) {}

void FrontWindow::clear_tiles() {}

void FrontWindow::set_tile_marker(FrontWindowUser*, bool) {}

bool FrontWindow::on_tile_released(GdkEventButton*, FrontWindowUser*)
{
    return false;
}

bool FrontWindow::on_users_key_press(GdkEventKey*)
{
    return false;
}

void FrontWindow::connect_to_node(const ZTRawName&) {}
