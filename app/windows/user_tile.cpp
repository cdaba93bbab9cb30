/*
 * Builds a square tile for one peer and keeps its picture, name and marker current. A tile stores
 * only the node id, so create, rescale, refresh and show_decoded each look the session up again
 * and handle finding none. tile_sizes is the one source of the proportions, which apply_sizes
 * turns into size requests and the other methods use for the picture side and font. draw_avatar
 * chooses between the peer's picture, its initials and the placeholder, and show_decoded puts in
 * the finished picture once decoding is done.
 */
#include "windows/user_tile.h"

#include "avatar/avatar.h"
#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/center_notify.h"
#include "style/css.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t marker_picture = 123;
constexpr uint32_t placeholder_picture = 187;
constexpr uint32_t avatar_background = 0xc00107;
constexpr uint32_t name_colour = 0xffffff;
constexpr uint32_t shadow_colour = 0x000000;
constexpr int name_margin = 8;

// The name's rule: white, its size, a black shadow one pixel down and right.
class NameRule : public ZUCSSLabel {
public:
    explicit NameRule(unsigned font)
    {
        set_color(name_colour);
        set_font_size(font);
        ZUCSSObjectShadow shadow;
        shadow.set_color(shadow_colour);
        // The shadow goes in as a further property of the same rule, so one apply_to sets colour,
        // size and shadow together.
        append(css_text_shadow, shadow.value);
    }
};

}  // namespace

// Integer division truncates at each step, and the later sizes derive from the truncated side. A
// step height of 1080 gives side 360, band 72, marker 45 and font 36.
TileSizes tile_sizes(AppSize step)
{
    TileSizes sizes;
    sizes.side = int32_t(step.height / 3);
    sizes.band_height = sizes.side * 20 / 100;
    sizes.marker = sizes.side / 8;
    sizes.font = sizes.side / 10;
    return sizes;
}

std::string tile_text(const ZTSession& session)
{
    return session.display_name() + session.display_suffix();
}

FrontWindowUser* FrontWindowUser::create(const ZTRawName& node_id, AppSize step)
{
    auto* tile = Gtk::manage(new FrontWindowUser());
    tile->node_id = node_id;
    const TileSizes sizes = tile_sizes(step);

    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    // Plain text: a name is never read as markup.
    tile->name_label.set_text(session ? Glib::ustring(tile_text(*session)) : translated("No streamers"));
    tile->draw_avatar(session, sizes.side);

    ZUCSSImage().set_background_color(avatar_background).apply_to(tile->avatar);
    ZUCSSBox().set_background_rgba(0, 0, 0, 0.5f).apply_to(tile->band);
    NameRule(unsigned(sizes.font)).apply_to(tile->name_label);

    tile->name_label.set_halign(Gtk::ALIGN_CENTER);
    tile->name_label.set_valign(Gtk::ALIGN_CENTER);
    tile->name_label.set_margin_start(name_margin);
    tile->name_label.set_margin_end(name_margin);
    tile->name_label.set_ellipsize(Pango::ELLIPSIZE_END);

    tile->avatar.set_halign(Gtk::ALIGN_FILL);
    tile->avatar.set_valign(Gtk::ALIGN_FILL);
    tile->marker.set_halign(Gtk::ALIGN_END);
    tile->marker.set_valign(Gtk::ALIGN_START);

    tile->band.pack_start(tile->name_label, false, false, 0);
    // Overlay children stack in the order they are added, so the band covers the avatar and the
    // marker lies above both.
    tile->overlay.add_overlay(tile->avatar);
    tile->overlay.add_overlay(tile->band);
    tile->overlay.add_overlay(tile->marker);
    tile->add(tile->overlay);
    tile->overlay.set_halign(Gtk::ALIGN_FILL);
    tile->overlay.set_valign(Gtk::ALIGN_FILL);
    tile->band.set_halign(Gtk::ALIGN_FILL);
    tile->band.set_valign(Gtk::ALIGN_END);
    // The label is packed without expanding, so this flag is what hands it the band's full height;
    // without it the vertical centring would have no spare room to work in.
    tile->name_label.set_vexpand(true);

    tile->show_all();
    tile->apply_sizes(step);
    // show_all has just made every child visible, the marker included, so hiding it must come
    // after. It is shown again only for a session with two or more channels.
    tile->marker.hide();
    if (session && session->channels().size() >= 2)
        tile->marker.show();
    return tile;
}

FrontWindowUser::~FrontWindowUser()
{
    // Overwrites the id with zeros before the tile's memory is released.
    node_id.fill(0);
}

void FrontWindowUser::rescale(AppSize step)
{
    apply_sizes(step);
    draw_avatar(ZTCenterNotify::instance()->find_session(node_id.data()), tile_sizes(step).side);
    // A widget keeps one style: the whole name rule again, at the new size,
    // so that colour and shadow stay.
    NameRule(unsigned(tile_sizes(step).font)).apply_to(name_label);
}

void FrontWindowUser::refresh(int32_t side)
{
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    if (!session)
        return;
    // Size requests are not touched here, so side should be that of the step last given to
    // apply_sizes, or the picture will not match its square.
    draw_avatar(session, side);
    name_label.set_text(tile_text(*session));
}

void FrontWindowUser::show_decoded(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t side)
{
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    if (!session || side < 1)
        return;
    // If nothing could be drawn, the avatar keeps the picture it has.
    if (const auto drawn = draw_node_avatar(*session, picture, side, side))
        avatar.set(drawn);
}

void FrontWindowUser::show_marker(bool shown)
{
    marker.set_visible(shown);
}

void FrontWindowUser::draw_avatar(const std::shared_ptr<ZTSession>& session, int32_t side)
{
    if (side < 1)
        return;
    if (session) {
        if (const auto picture = render_node_avatar_decoded(*session, side, side)) {
            avatar.set(picture);
            return;
        }
        // Being decoded: what the tile shows stays until the decoder tells
        // the peer's picture, or, with nothing of this size shown, the
        // initials.
        const auto shown = avatar.get_pixbuf();
        // After a rescale from side 360 to 240, for example, the old 360 pixel picture fails this
        // test and initials are drawn at 240.
        if (!shown || shown->get_width() != side || shown->get_height() != side)
            avatar.set(pixbuf_from_initials(session->initials(), avatar_colour(*session), side, side));
        return;
    }
    set_image_from_inline(&avatar, load_png_resource(placeholder_picture), picture_encoded, side, side);
}

void FrontWindowUser::apply_sizes(AppSize step)
{
    const TileSizes sizes = tile_sizes(step);
    overlay.set_size_request(sizes.side, sizes.side);
    band.set_size_request(sizes.side, sizes.band_height);
    marker.set_size_request(sizes.marker, sizes.marker);
    marker.set_margin_end(sizes.marker);
    marker.set_margin_top(sizes.marker);
    // A step height below 24 gives a side of at most 7 and so a marker of 0; no picture is loaded
    // at that size.
    if (sizes.marker > 0)
        set_image_from_inline(&marker, load_png_resource(marker_picture), picture_encoded, sizes.marker,
                              sizes.marker);
}
