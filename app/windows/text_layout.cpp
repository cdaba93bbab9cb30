/*
 * Turns a window's size into font sizes, picture widths and tags for a Gtk text buffer, and
 * decides which resizes are worth laying the text out again. size_window_to_ladder_step comes
 * first: it builds the ladder and sets the scaler's current size. text_size_for_allocation then
 * measures each new allocation against that state and updates it. The state lives in the caller's
 * AppScaler; the other functions keep nothing between calls.
 */
#include "windows/text_layout.h"

#include <exception>
#include <vector>

#include "picture/picture.h"
#include "resources/resources.h"

int32_t layout_share(uint32_t side, float percent)
{
    // Truncates toward zero: 333 at 10 percent is 33.3 and gives 33.
    return static_cast<int32_t>(static_cast<float>(side) * percent / 100.0f);
}

int32_t layout_font_size(uint32_t height, float percent)
{
    // The points are truncated before the scaling, so a tag gets whole points: height 610 at 2.5
    // percent is 15.25, taken as 15, or 15360 units.
    return layout_share(height, percent) * PANGO_SCALE;
}

Glib::RefPtr<Gdk::Pixbuf> fit_picture_to_width(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t width)
{
    if (!picture || width <= 0 || picture->get_width() <= 0)
        return {};
    // Widened to 64 bits because height times width can pass the 32-bit range before the division.
    // A 400 x 300 picture fitted to 200 becomes 150 high.
    const int64_t height = int64_t{picture->get_height()} * width / picture->get_width();
    // A very flat picture can truncate to nothing: 1000 x 2 fitted to 100 gives height 0.
    if (height <= 0 || height > INT32_MAX)
        return {};
    if (picture->get_width() == width && picture->get_height() == height)
        return picture;
    return picture->scale_simple(width, static_cast<int>(height), Gdk::INTERP_BILINEAR);
}

Glib::RefPtr<Gdk::Pixbuf> program_picture(uint32_t id, int32_t width)
{
    const std::vector<uint8_t> png = load_png_resource(id);
    if (png.empty())
        return {};
    // A picture that fails to decode drops through the empty handlers to the empty result, which
    // append_picture_line skips, so the text is still built.
    try {
        return fit_picture_to_width(pixbuf_from_bytes(png.data(), png.size()), width);
    } catch (const Glib::Error&) {
    } catch (const std::exception&) {
    }
    return {};
}

void append_tagged(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::ustring& text,
                   const Glib::RefPtr<Gtk::TextTag>& tag)
{
    buffer->insert_with_tag(buffer->end(), text, tag);
}

void append_picture_line(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::RefPtr<Gdk::Pixbuf>& picture,
                         const Glib::RefPtr<Gtk::TextTag>& tag, const Glib::ustring& after)
{
    if (!picture)
        return;
    append_tagged(buffer, " ", tag);
    // end() is asked for anew at each insertion, because inserting into the buffer invalidates
    // earlier iterators.
    buffer->insert_pixbuf(buffer->end(), picture);
    append_tagged(buffer, " ", tag);
    append_tagged(buffer, after, tag);
}

Glib::RefPtr<Gtk::TextTag> create_layout_tag(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::ustring& name,
                                             Gtk::Justification justification, int32_t pango_size, int32_t margin)
{
    // Tag names are unique within a buffer's table, so name must not be in use there yet.
    const auto tag = buffer->create_tag(name);
    tag->property_justification() = justification;
    tag->property_size() = pango_size;
    tag->property_left_margin() = margin;
    tag->property_right_margin() = margin;
    tag->property_wrap_mode() = Gtk::WRAP_WORD;
    return tag;
}

std::optional<AppSize> text_size_for_allocation(AppScaler& scaler, AppSize allocation)
{
    if (allocation == scaler.last_allocation)
        return std::nullopt;
    scaler.last_allocation = allocation;
    // size_window_to_ladder_step sets current but leaves last_allocation alone, so a first
    // allocation at exactly the size it asked for ends here.
    if (allocation == scaler.current)
        return std::nullopt;
    // The old step has to be read before current is overwritten below; afterwards both steps would
    // always be equal.
    const int32_t current_step = scaler.step_for_size(scaler.current);
    const int32_t new_step = scaler.step_for_size(allocation);
    scaler.current = allocation;
    if (current_step == new_step)
        return std::nullopt;
    // Coming back from a size no step fits, the text takes the new step, not
    // the minimum: it would otherwise stay laid out for the smallest step in
    // a large window until the next step change.
    if (new_step == -1)
        return scaler.minimum;
    // Only -1 is ruled out by now, so any other step must be a valid index into the ladder.
    return scaler.ladder[static_cast<size_t>(new_step)];
}

AppSize size_window_to_ladder_step(Gtk::Window& window, AppScaler& scaler, uint32_t step)
{
    // The ladder must exist before it is indexed: with four sizes, step 3 takes the last and step
    // 4 falls back to the minimum.
    scaler.scale_to_primary_monitor(false, AppSize{});
    scaler.current = step < scaler.ladder.size() ? scaler.ladder[step] : scaler.minimum;
    window.resize(static_cast<int>(scaler.current.width), static_cast<int>(scaler.current.height));
    Gdk::Geometry geometry{};
    geometry.min_width = static_cast<int>(scaler.minimum.width);
    geometry.min_height = static_cast<int>(scaler.minimum.height);
    window.set_geometry_hints(window, geometry, Gdk::HINT_MIN_SIZE);
    return scaler.current;
}
