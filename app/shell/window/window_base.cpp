#include "window/window_base.h"

#include <algorithm>

#include "picture/picture.h"
#include "base/platform/window_system.h"
#include "resources/resources.h"
#include "style/theme.h"

void ZUGtkBaseWindow::set_parent(const std::shared_ptr<Gtk::Window>& parent)
{
    parent_ = parent;
}

void ZUGtkBaseWindow::reset_parent()
{
    parent_.reset();
}

void ZUGtkBaseWindow::add_child(const std::shared_ptr<Gtk::Window>& child)
{
    children_.push_back(child);
}

void ZUGtkBaseWindow::remove_child(const std::shared_ptr<Gtk::Window>& child)
{
    const auto found = std::find_if(children_.begin(), children_.end(),
                                    [&](const auto& held) { return held.get() == child.get(); });
    if (found != children_.end())
        children_.erase(found);
}

void ZUGtkBaseWindow::clear_children()
{
    children_.clear();
}

namespace window_base_detail {

namespace {

constexpr uint32_t program_icon_id = 190;

}  // namespace

void center_on_screen(Gtk::Window& window)
{
    const auto native = window.get_window();
    if (!native || !shell_platform::is_x11_window(native->gobj()))
        return;
    GdkRectangle monitor{};
    if (!shell_platform::primary_monitor_area(native->gobj(), &monitor))
        return;
    const int width = native->get_width();
    const int height = native->get_height() + shell_platform::title_bar_height(native->gobj());
    // Nothing undoes it here on a light theme; GTK itself sets the variant
    // again whenever its dark preference changes.
    if (ZUTheme::instance()->effective_state() == theme_dark)
        shell_platform::set_dark_title_bar(native->gobj());
    // Signed halves, truncated toward zero: a window one pixel wider than
    // the monitor starts one pixel left of it. Moved, never resized.
    window.move(monitor.x + (monitor.width - width) / 2, monitor.y + (monitor.height - height) / 2);
}

void set_program_icon(Gtk::Window& window)
{
    const std::vector<uint8_t> png = load_png_resource(program_icon_id);
    window.set_icon(pixbuf_from_bytes(png.data(), png.size()));
}

}  // namespace window_base_detail
