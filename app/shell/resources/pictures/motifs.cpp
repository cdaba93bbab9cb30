/*
 * Turns a picture's motif, ink and pixel size into cairo drawing calls. draw_picture scales the
 * context to units, then hands over to draw_square for equal sides or to one of the wide drawings;
 * draw_icon goes straight to the logo. What the helpers share is the cairo context: source colour,
 * current path, line settings and operator carry over from one call to the next. Plain symbols use
 * the source colour that draw_square sets first, while coloured pictures choose their own with
 * paint. Filling or stroking empties the path, and the two public functions wrap their work in
 * save and restore, so the caller gets its settings back.
 */
#include "motifs.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace pictures {
namespace {

constexpr double kPi = M_PI;

// Channels run from 0 to 1, the range cairo takes.
struct Rgb {
    double r, g, b;
};

// Splits 0xRRGGBB by shifting and masking: 0xc00107 gives 192, 1 and 7, which become about 0.753,
// 0.004 and 0.027. Bits above the lowest 24 are ignored.
constexpr Rgb rgb(unsigned hex)
{
    return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

// The program's palette.
constexpr Rgb kBrandRed = rgb(0xc00107);
constexpr Rgb kBrandRedLight = rgb(0xe8352b);
constexpr Rgb kBrandRedDeep = rgb(0x8e0005);
constexpr Rgb kInkDark = rgb(0x3c3c3c);
constexpr Rgb kWhite = rgb(0xffffff);
constexpr Rgb kInfoBlue = rgb(0x1a73e8);
constexpr Rgb kErrorRed = rgb(0xd93025);
constexpr Rgb kWarningAmber = rgb(0xf2a600);
constexpr Rgb kPassGreen = rgb(0x1e8e3e);
constexpr Rgb kSlate = rgb(0x455a64);
constexpr Rgb kSlateDeep = rgb(0x263238);
constexpr Rgb kScreenBlue = rgb(0x90caf9);
constexpr Rgb kPaper = rgb(0xfafafa);
constexpr Rgb kLineGrey = rgb(0x9aa0a6);

// Sets the source only; nothing appears until a fill or stroke, and the colour stays in force for
// later helpers. The current path is untouched, so a colour may be chosen after the path is built.
void paint(cairo_t* cr, Rgb c, double alpha = 1.0)
{
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Any ink but light gives the dark colour, Ink::colour included.
Rgb ink_colour(Ink ink)
{
    return ink == Ink::light ? kWhite : kInkDark;
}

// Adds the outline to the path and leaves filling or stroking to the caller. Cairo joins each arc
// to the point before it, which draws the straight sides. Angles grow clockwise because y points
// down. r must not exceed half the shorter side, or the corners overlap.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    // Without a new sub-path, the first arc would be joined by a line to any point left in the
    // path.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

void disc(cairo_t* cr, double cx, double cy, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
    cairo_fill(cr);
}

// The round caps add half the width at both ends: a line from x 20 to 80 that is 9 wide covers
// 15.5 to 84.5.
void line(cairo_t* cr, double x0, double y0, double x1, double y1, double width)
{
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// Strokes the path built so far and empties it. Width, round caps and round joins stay set
// afterwards, so code that needs square ends must set them again.
void stroke_width(cairo_t* cr, double width)
{
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
}

// A filled arrowhead with its tip at (x, y), pointing in direction angle.
void arrowhead(cairo_t* cr, double x, double y, double angle, double size)
{
    // The two rear corners lie size away from the tip, 0.5 radians to either side of straight
    // back. With the tip at (56, 41), angle 0 and size 20, they fall at about (38.4, 50.6) and
    // (38.4, 31.4).
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x - size * std::cos(angle - 0.5), y - size * std::sin(angle - 0.5));
    cairo_line_to(cr, x - size * std::cos(angle + 0.5), y - size * std::sin(angle + 0.5));
    cairo_close_path(cr);
    cairo_fill(cr);
}

// An arc from a0 to a1 (clockwise) ending in an arrowhead.
void arrow_arc(cairo_t* cr, double cx, double cy, double r, double a0, double a1, double width)
{
    cairo_new_sub_path(cr);
    // The stroke stops 0.25 radians short of a1 so that its round cap stays hidden under the head,
    // whose tip lies 0.1 beyond a1. At radius 32 that is 11.2 units along the arc, while a head
    // for width 7 is about 14.7 long.
    cairo_arc(cr, cx, cy, r, a0, a1 - 0.25);
    stroke_width(cr, width);
    const double tip = a1 + 0.1;
    // Adding a quarter turn to the tip's angle gives the direction of clockwise travel at that
    // point, so the head follows the curve.
    arrowhead(cr, cx + r * std::cos(tip), cy + r * std::sin(tip), tip + kPi / 2, width * 2.4);
}

// Waves above (cx, cy), opening upward: radiating from a point.
void waves(cairo_t* cr, double cx, double cy, double r0, double step, int count, double width)
{
    for (int i = 0; i < count; ++i) {
        cairo_new_sub_path(cr);
        // Runs from -144 to -36 degrees, a fan of 108 degrees around straight up, since negative
        // angles lie above the centre. Radii grow by step: r0 13 and step 12 give 13 and 25.
        cairo_arc(cr, cx, cy, r0 + i * step, -kPi * 0.8, -kPi * 0.2);
        stroke_width(cr, width);
    }
}

// A monitor with its stand; the screen inside is filled with screen.
void monitor(cairo_t* cr, double x, double y, double w, double h, Rgb frame, Rgb screen)
{
    // The border is 6 percent of the width but at least one unit, and also serves as the corner
    // radius: a width of 76 gives 4.56.
    const double border = std::max(1.0, w * 0.06);
    paint(cr, frame);
    rounded_rect(cr, x, y, w, h, border);
    cairo_fill(cr);
    paint(cr, screen);
    cairo_rectangle(cr, x + border, y + border, w - 2 * border, h - 2 * border);
    cairo_fill(cr);
    paint(cr, frame);
    // The stand hangs below y + h, so callers must leave room for it: the foot ends at 1.22 h,
    // which puts the bottom of a 50 high monitor at y 22 on 83. Neck and foot overlap slightly,
    // leaving no gap.
    cairo_rectangle(cr, x + w * 0.45, y + h, w * 0.1, h * 0.16);
    cairo_fill(cr);
    rounded_rect(cr, x + w * 0.3, y + h * 1.14, w * 0.4, h * 0.08, h * 0.03);
    cairo_fill(cr);
}

// A play mark centred on (cx, cy).
void play_mark(cairo_t* cr, double cx, double cy, double size)
{
    // The triangle's centre of mass lies 0.1 of size to the left of cx, so callers pass a cx
    // slightly right of the middle, such as 51 on a screen centred on 50.
    cairo_move_to(cr, cx - size * 0.4, cy - size * 0.5);
    cairo_line_to(cr, cx + size * 0.5, cy);
    cairo_line_to(cr, cx - size * 0.4, cy + size * 0.5);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// The program's logo in a disc of radius r centred on (cx, cy): a red disc
// with a white screen playing.
void logo(cairo_t* cr, double cx, double cy, double r)
{
    // The small light circle sits up and to the left, which makes the disc look round. It lies
    // wholly inside the outer circle (offset about 0.53 r, radius 0.1 r), so the gradient covers
    // the whole disc.
    cairo_pattern_t* shade = cairo_pattern_create_radial(cx - r * 0.35, cy - r * 0.4, r * 0.1, cx, cy, r);
    cairo_pattern_add_color_stop_rgb(shade, 0, kBrandRedLight.r, kBrandRedLight.g, kBrandRedLight.b);
    cairo_pattern_add_color_stop_rgb(shade, 0.7, kBrandRed.r, kBrandRed.g, kBrandRed.b);
    cairo_pattern_add_color_stop_rgb(shade, 1, kBrandRedDeep.r, kBrandRedDeep.g, kBrandRedDeep.b);
    cairo_set_source(cr, shade);
    disc(cr, cx, cy, r);
    // The context holds its own reference to the pattern; this releases the one obtained on
    // creation.
    cairo_pattern_destroy(shade);

    const double u = r / 50.0;  // units of a 100-wide logo
    paint(cr, kWhite);
    // The frame runs from 22 units above the centre to 14 below, so its middle is 4 above, where
    // the play mark goes. With r 42, u is 0.84 and the frame is 45.36 wide.
    rounded_rect(cr, cx - 27 * u, cy - 22 * u, 54 * u, 36 * u, 4 * u);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 6 * u);
    cairo_stroke(cr);
    play_mark(cr, cx + 1 * u, cy - 4 * u, 16 * u);
    line(cr, cx, cy + 17 * u, cx, cy + 23 * u, 6 * u);
    line(cr, cx - 13 * u, cy + 26 * u, cx + 13 * u, cy + 26 * u, 6 * u);
    // Two waves off the screen's corner: the picture goes out.
    for (double r : {6.5, 13.0}) {
        cairo_new_sub_path(cr);
        // This r hides the parameter and counts logo units, hence the factor u. The quarter circle
        // runs from straight up to straight right, around a point near the frame's upper right
        // corner.
        cairo_arc(cr, cx + 25 * u, cy - 20 * u, r * u, -kPi * 0.5, 0);
        stroke_width(cr, 4 * u);
    }
}

// "velmora x" in bold, its ink box fitted into (x, y, w, h), left aligned
// or centred.
void product_name(cairo_t* cr, double x, double y, double w, double h, Rgb colour, bool centred)
{
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_text(layout, "velmora x", -1);
    // The size is only a large measuring size; the scale worked out below decides how big the text
    // appears.
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold 100");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    PangoRectangle ink;
    // The ink box holds just the visible marks, without the font's line spacing, so the fit
    // follows what is seen. Its origin is usually not zero.
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    // The smaller ratio keeps the letters' proportions and fits both sides. An ink box of 600 x
    // 100 in a space of 300 x 52 gets min(0.5, 0.52) = 0.5, and the 2 units left in height are
    // shared above and below.
    const double scale = std::min(w / ink.width, h / ink.height);
    const double left = centred ? x + (w - ink.width * scale) / 2 : x;
    cairo_save(cr);
    cairo_translate(cr, left, y + (h - ink.height * scale) / 2);
    cairo_scale(cr, scale, scale);
    // The translation set last acts on the text first: it brings the ink's corner to the origin,
    // so that scaling leaves it there and the first translation places it exactly.
    cairo_translate(cr, -ink.x, -ink.y);
    paint(cr, colour);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

// ---- symbols in a 100 x 100 box, drawn in the current source ----

void menu_bars(cairo_t* cr)
{
    for (double y : {28.0, 50.0, 72.0})
        line(cr, 20, y, 80, y, 9);
}

void broadcast(cairo_t* cr)
{
    rounded_rect(cr, 20, 46, 60, 34, 5);
    stroke_width(cr, 7);
    line(cr, 38, 90, 62, 90, 7);
    // The dot shares its centre with the waves, so a change to one position needs the same change
    // in the other.
    disc(cr, 50, 38, 5);
    waves(cr, 50, 38, 13, 12, 2, 6);
}

void incoming(cairo_t* cr)
{
    rounded_rect(cr, 34, 20, 56, 42, 5);
    stroke_width(cr, 7);
    line(cr, 62, 62, 62, 74, 7);
    line(cr, 48, 80, 76, 80, 7);
    line(cr, 8, 41, 42, 41, 8);
    // The head reaches back to about x 38.4 and hides the shaft's rounded end at 46.
    arrowhead(cr, 56, 41, 0, 20);
}

void book(cairo_t* cr)
{
    // One closed outline from the top of the spine around the left page and back along the right.
    // Each left x has its mirror at 100 - x, so both sides must be edited together.
    cairo_move_to(cr, 50, 28);
    cairo_curve_to(cr, 40, 20, 24, 20, 12, 24);
    cairo_line_to(cr, 12, 78);
    cairo_curve_to(cr, 24, 74, 40, 74, 50, 82);
    cairo_curve_to(cr, 60, 74, 76, 74, 88, 78);
    cairo_line_to(cr, 88, 24);
    cairo_curve_to(cr, 76, 20, 60, 20, 50, 28);
    cairo_close_path(cr);
    stroke_width(cr, 6);
    line(cr, 50, 30, 50, 78, 5);
    for (double y : {38.0, 50.0}) {
        line(cr, 21, y, 40, y + 2, 4);
        line(cr, 60, y + 2, 79, y, 4);
    }
}

void gear(cairo_t* cr)
{
    const int teeth = 8;
    for (int i = 0; i < teeth * 4; ++i) {
        // Each tooth takes four points, two on the outer radius and two on the inner, 11.25
        // degrees apart. The half step back centres the first tooth on angle 0, with its outer
        // points at -5.625 and +5.625 degrees.
        const double a = (i - 0.5) * 2 * kPi / (teeth * 4);
        const double r = (i % 4 == 0 || i % 4 == 1) ? 42 : 32;
        const double ax = 50 + r * std::cos(a), ay = 50 + r * std::sin(a);
        i == 0 ? cairo_move_to(cr, ax, ay) : cairo_line_to(cr, ax, ay);
    }
    cairo_close_path(cr);
    cairo_new_sub_path(cr);
    cairo_arc_negative(cr, 50, 50, 13, 2 * kPi, 0);
    // With the even-odd rule the inner circle becomes a hole, showing what lies behind the gear.
    // The rule stays set until the caller's restore.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
}

void gauge_symbol(cairo_t* cr)
{
    cairo_new_sub_path(cr);
    // Sweeps 252 degrees, from 144 to 396, leaving a gap of 108 degrees centred at the bottom.
    cairo_arc(cr, 50, 58, 38, kPi * 0.8, kPi * 2.2);
    stroke_width(cr, 8);
    line(cr, 50, 58, 72, 36, 7);
    disc(cr, 50, 58, 8);
}

void gauge_colour(cairo_t* cr)
{
    paint(cr, kPaper);
    disc(cr, 50, 54, 44);
    paint(cr, kLineGrey);
    cairo_arc(cr, 50, 54, 44, 0, 2 * kPi);
    stroke_width(cr, 3);
    const Rgb bands[] = {kPassGreen, kWarningAmber, kErrorRed};
    for (int i = 0; i < 3; ++i) {
        // Divides the same 252 degree sweep into three bands of 84 degrees; the middle one runs
        // from 228 to 312.
        const double a0 = kPi * (0.8 + i * 1.4 / 3), a1 = kPi * (0.8 + (i + 1) * 1.4 / 3);
        paint(cr, bands[i]);
        cairo_new_sub_path(cr);
        cairo_arc(cr, 50, 58, 32, a0, a1);
        cairo_set_line_width(cr, 9);
        // Earlier strokes left round caps set, which would make neighbouring bands overlap at
        // their joints.
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr);
    }
    paint(cr, kSlateDeep);
    line(cr, 50, 58, 68, 38, 6);
    disc(cr, 50, 58, 7);
}

void update_symbol(cairo_t* cr)
{
    // Two arcs of 135 degrees, half a turn apart, so the arrows chase each other around the
    // circle.
    arrow_arc(cr, 50, 50, 32, kPi * 1.1, kPi * 1.85, 7);
    arrow_arc(cr, 50, 50, 32, kPi * 0.1, kPi * 0.85, 7);
}

void info_outline(cairo_t* cr)
{
    cairo_arc(cr, 50, 50, 38, 0, 2 * kPi);
    stroke_width(cr, 7);
    disc(cr, 50, 31, 6);
    rounded_rect(cr, 44.5, 43, 11, 30, 3);
    cairo_fill(cr);
}

void avatar(cairo_t* cr)
{
    disc(cr, 50, 38, 18);
    cairo_save(cr);
    cairo_translate(cr, 50, 100);
    // Stretches a unit half circle into the shoulders: x 16 to 84, top at y 62, which leaves 6
    // units below the head.
    cairo_scale(cr, 34, 38);
    cairo_arc(cr, 0, 0, 1, kPi, 2 * kPi);
    // Cairo does not save the path with the other settings, so the stretched shape survives the
    // restore and is filled afterwards.
    cairo_restore(cr);
    cairo_fill(cr);
}

void network(cairo_t* cr)
{
    line(cr, 50, 24, 22, 74, 6);
    line(cr, 50, 24, 78, 74, 6);
    line(cr, 22, 74, 78, 74, 6);
    // The discs come after the links and cover their ends.
    for (auto [x, y] : {std::pair{50.0, 24.0}, {22.0, 74.0}, {78.0, 74.0}})
        disc(cr, x, y, 13);
}

void activity(cairo_t* cr, Rgb colour)
{
    for (int i = 0; i < 8; ++i) {
        const double a = -kPi / 2 + i * kPi / 4;
        // The top dot is opaque and each next one clockwise loses 0.11, down to 0.23 for the
        // eighth. As the alpha changes per dot, the colour must be passed in rather than taken
        // from the current source.
        paint(cr, colour, 1.0 - i * 0.11);
        disc(cr, 50 + 34 * std::cos(a), 50 + 34 * std::sin(a), 8);
    }
}

void full_screen(cairo_t* cr)
{
    // Each row is one bracket as three points, with the corner itself in the middle pair.
    const double corners[4][6] = {{16, 38, 16, 16, 38, 16},
                                  {62, 16, 84, 16, 84, 38},
                                  {84, 62, 84, 84, 62, 84},
                                  {38, 84, 16, 84, 16, 62}};
    for (const auto& c : corners) {
        cairo_move_to(cr, c[0], c[1]);
        cairo_line_to(cr, c[2], c[3]);
        cairo_line_to(cr, c[4], c[5]);
        stroke_width(cr, 8);
    }
}

void aspect(cairo_t* cr)
{
    rounded_rect(cr, 8, 24, 84, 52, 6);
    stroke_width(cr, 6);
    line(cr, 30, 50, 70, 50, 6);
    arrowhead(cr, 80, 50, 0, 14);
    arrowhead(cr, 20, 50, kPi, 14);
}

void zoom(cairo_t* cr)
{
    cairo_arc(cr, 42, 42, 26, 0, 2 * kPi);
    stroke_width(cr, 8);
    // The handle starts about 28.3 from the lens centre, inside the ring's outer edge at 30, so
    // the two join without a gap.
    line(cr, 62, 62, 86, 86, 12);
    line(cr, 30, 42, 54, 42, 6);
    line(cr, 42, 30, 42, 54, 6);
}

void sliders(cairo_t* cr)
{
    const double knobs[] = {34, 66, 46};
    for (int i = 0; i < 3; ++i) {
        const double y = 24 + i * 26;
        line(cr, 12, y, 88, y, 6);
        disc(cr, knobs[i], y, 10);
    }
}

void person_info(cairo_t* cr)
{
    disc(cr, 40, 32, 15);
    cairo_save(cr);
    cairo_translate(cr, 40, 90);
    cairo_scale(cr, 30, 34);
    cairo_arc(cr, 0, 0, 1, kPi, 2 * kPi);
    cairo_restore(cr);
    cairo_fill(cr);
    // The badge stands apart from the person: clear a ring around it.
    cairo_save(cr);
    // Clearing makes pixels transparent whatever the source colour. It removes everything beneath,
    // so the figure must be drawn on its own transparent surface. The restore brings back normal
    // drawing for the badge; radii 24 and 19 leave a gap of 5 units.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    disc(cr, 74, 70, 24);
    cairo_restore(cr);
    disc(cr, 74, 70, 19);
    cairo_save(cr);
    // The letter is cut out of the badge, so the background shows through it and one ink colour is
    // enough.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    disc(cr, 74, 60, 3.8);
    rounded_rect(cr, 70.5, 66, 7, 16, 2);
    cairo_fill(cr);
    cairo_restore(cr);
}

void brightness(cairo_t* cr)
{
    disc(cr, 50, 50, 17);
    for (int i = 0; i < 8; ++i) {
        const double a = i * kPi / 4;
        // With their caps the rays span radii 23.5 to 43.5, which keeps them 6.5 clear of the
        // central disc.
        line(cr, 50 + 27 * std::cos(a), 50 + 27 * std::sin(a), 50 + 40 * std::cos(a),
             50 + 40 * std::sin(a), 7);
    }
}

void contrast(cairo_t* cr)
{
    cairo_arc(cr, 50, 50, 36, 0, 2 * kPi);
    stroke_width(cr, 7);
    // Starts at the arc's own first point; closing the path draws the diameter and leaves the
    // right half to fill.
    cairo_move_to(cr, 50, 14);
    cairo_arc(cr, 50, 50, 36, -kPi / 2, kPi / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void hue(cairo_t* cr, Rgb ring)
{
    const Rgb segments[] = {rgb(0xe53935), rgb(0xfdd835), rgb(0x43a047),
                            rgb(0x00acc1), rgb(0x1e88e5), rgb(0x8e24aa)};
    for (int i = 0; i < 6; ++i) {
        paint(cr, segments[i]);
        cairo_move_to(cr, 50, 50);
        // Starting at the centre makes each piece a wedge of 60 degrees, clockwise from the top.
        // The wedges end at radius 30 and the ring begins at 35, so a clear gap remains between
        // them.
        cairo_arc(cr, 50, 50, 30, -kPi / 2 + i * kPi / 3, -kPi / 2 + (i + 1) * kPi / 3);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
    paint(cr, ring);
    cairo_arc(cr, 50, 50, 38, 0, 2 * kPi);
    stroke_width(cr, 6);
}

void drop_path(cairo_t* cr)
{
    cairo_move_to(cr, 50, 10);
    cairo_curve_to(cr, 62, 28, 78, 44, 78, 62);
    // The half circle begins at (78, 62) and ends at (22, 62), exactly where the two curves meet
    // it, so no joining lines appear. Only the path is built here.
    cairo_arc(cr, 50, 62, 28, 0, kPi);
    cairo_curve_to(cr, 22, 44, 38, 28, 50, 10);
    cairo_close_path(cr);
}

void saturation(cairo_t* cr)
{
    // The left half of the drop filled, the whole drop outlined.
    cairo_save(cr);
    drop_path(cr);
    // Clipping uses up the path, which is why the drop is built again for the outline. The restore
    // must come before that stroke, or the clip would cut off the outer half of its width.
    cairo_clip(cr);
    cairo_rectangle(cr, 0, 0, 50, 100);
    cairo_fill(cr);
    cairo_restore(cr);
    drop_path(cr);
    stroke_width(cr, 6);
}

// ---- white signs on a coloured disc ----

void sign_disc(cairo_t* cr, Rgb colour)
{
    // Leaves white as the source, which the mark drawn next relies on; the disc must therefore
    // come first.
    paint(cr, colour);
    disc(cr, 50, 50, 48);
    paint(cr, kWhite);
}

void info_mark(cairo_t* cr)
{
    disc(cr, 50, 27, 8);
    rounded_rect(cr, 42.5, 40, 15, 40, 4);
    cairo_fill(cr);
}

void question_mark(cairo_t* cr)
{
    cairo_new_sub_path(cr);
    // The hook turns 225 degrees, from the left over the top to about (60.6, 46.6) at the lower
    // right, and the lines then lead to the stem.
    cairo_arc(cr, 50, 36, 15, kPi, kPi * 2.25);
    cairo_line_to(cr, 50, 54);
    cairo_line_to(cr, 50, 60);
    stroke_width(cr, 11);
    disc(cr, 50, 77, 7);
}

void hourglass(cairo_t* cr)
{
    line(cr, 30, 22, 70, 22, 7);
    line(cr, 30, 78, 70, 78, 7);
    cairo_move_to(cr, 35, 24);
    cairo_line_to(cr, 65, 24);
    cairo_line_to(cr, 52, 50);
    cairo_line_to(cr, 65, 76);
    cairo_line_to(cr, 35, 76);
    cairo_line_to(cr, 48, 50);
    cairo_close_path(cr);
    stroke_width(cr, 5);
    // The two filled triangles are the sand: the heap in the lower half, then what remains in the
    // upper half.
    cairo_move_to(cr, 50, 60);
    cairo_line_to(cr, 60, 74);
    cairo_line_to(cr, 40, 74);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_move_to(cr, 41, 32);
    cairo_line_to(cr, 59, 32);
    cairo_line_to(cr, 50, 46);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void cross_mark(cairo_t* cr, double width)
{
    line(cr, 32, 32, 68, 68, width);
    line(cr, 68, 32, 32, 68, width);
}

void exclamation_mark(cairo_t* cr)
{
    rounded_rect(cr, 43, 18, 14, 44, 5);
    cairo_fill(cr);
    disc(cr, 50, 76, 8);
}

// ---- coloured pictures ----

void channel_list(cairo_t* cr)
{
    paint(cr, kPaper);
    rounded_rect(cr, 10, 12, 80, 76, 8);
    // Keeps the path so that the stroke can outline the same sheet.
    cairo_fill_preserve(cr);
    paint(cr, kLineGrey);
    stroke_width(cr, 2.5);
    for (int i = 0; i < 3; ++i) {
        const double y = 30 + i * 20;
        // The first row stands out by a red screen, dark text and a longer bar; the others are
        // muted.
        const Rgb c = i == 0 ? kBrandRed : kSlate;
        paint(cr, c);
        rounded_rect(cr, 18, y - 7, 18, 13, 2);
        cairo_fill(cr);
        paint(cr, kWhite);
        play_mark(cr, 27.5, y - 0.5, 6);
        paint(cr, i == 0 ? kInkDark : kLineGrey);
        rounded_rect(cr, 42, y - 3, i == 0 ? 40 : 32, 6, 3);
        cairo_fill(cr);
    }
}

void screen_sending(cairo_t* cr)
{
    monitor(cr, 12, 22, 76, 50, kSlate, kScreenBlue);
    paint(cr, kWhite);
    line(cr, 50, 62, 50, 40, 8);
    // The tip at y 28 stays within the screen area, which begins at about 26.6 below the frame.
    arrowhead(cr, 50, 28, -kPi / 2, 20);
    paint(cr, kBrandRed);
    disc(cr, 78, 22, 9);
}

void screen_waiting(cairo_t* cr)
{
    monitor(cr, 10, 20, 80, 54, kSlate, kSlateDeep);
    for (int i = 0; i < 3; ++i) {
        paint(cr, kWhite, 0.9 - i * 0.25);
        disc(cr, 36 + i * 14, 47, 5);
    }
}

void channels(cairo_t* cr)
{
    // Drawn from back to front: links, outer screens, then the central one, so each layer hides
    // the line ends beneath it.
    paint(cr, kLineGrey);
    for (auto [x, y] : {std::pair{17.0, 18.0}, {83.0, 18.0}, {17.0, 80.0}, {83.0, 80.0}})
        line(cr, 50, 50, x, y, 3);
    for (auto [x, y] : {std::pair{6.0, 8.0}, {72.0, 8.0}, {6.0, 70.0}, {72.0, 70.0}})
        monitor(cr, x, y, 22, 16, kSlate, kScreenBlue);
    monitor(cr, 30, 34, 40, 26, kBrandRed, kWhite);
    paint(cr, kBrandRed);
    play_mark(cr, 51, 47, 12);
}

void marker(cairo_t* cr)
{
    paint(cr, kBrandRed);
    disc(cr, 50, 50, 48);
    paint(cr, kWhite);
    disc(cr, 50, 62, 8);
    waves(cr, 50, 62, 18, 14, 2, 7);
}

void viewer(cairo_t* cr)
{
    cairo_move_to(cr, 8, 50);
    cairo_curve_to(cr, 28, 20, 72, 20, 92, 50);
    cairo_curve_to(cr, 72, 80, 28, 80, 8, 50);
    cairo_close_path(cr);
    paint(cr, kWhite);
    cairo_fill_preserve(cr);
    paint(cr, kInfoBlue);
    stroke_width(cr, 6);
    // Still painted in the blue of the outline; the dark centre and the white glint then go on
    // top.
    disc(cr, 50, 50, 17);
    paint(cr, kSlateDeep);
    disc(cr, 50, 50, 8);
    paint(cr, kWhite);
    disc(cr, 55, 45, 3.5);
}

void help_badge(cairo_t* cr)
{
    sign_disc(cr, kInfoBlue);
    question_mark(cr);
}

void certificate(cairo_t* cr)
{
    paint(cr, kPaper);
    rounded_rect(cr, 12, 8, 76, 66, 4);
    cairo_fill_preserve(cr);
    paint(cr, kLineGrey);
    stroke_width(cr, 2.5);
    paint(cr, kInkDark);
    rounded_rect(cr, 30, 16, 40, 6, 3);
    cairo_fill(cr);
    paint(cr, kLineGrey);
    // The fourth line stops at 52 instead of 78 to stay clear of the seal, whose left edge is at x
    // 54.
    for (int i = 0; i < 4; ++i)
        line(cr, 22, 32 + i * 8, i == 3 ? 52 : 78, 32 + i * 8, 3);
    // The seal with its ribbons.
    paint(cr, kBrandRedDeep);
    // The ribbons come before the seal, which covers their upper points. Filling closes each open
    // outline by itself.
    cairo_move_to(cr, 60, 78);
    cairo_line_to(cr, 56, 96);
    cairo_line_to(cr, 64, 91);
    cairo_line_to(cr, 68, 84);
    cairo_fill(cr);
    cairo_move_to(cr, 76, 78);
    cairo_line_to(cr, 80, 96);
    cairo_line_to(cr, 72, 91);
    cairo_line_to(cr, 68, 84);
    cairo_fill(cr);
    paint(cr, kBrandRed);
    disc(cr, 68, 72, 14);
    paint(cr, kWhite);
    cairo_arc(cr, 68, 72, 9, 0, 2 * kPi);
    stroke_width(cr, 2);
}

void codec_table(cairo_t* cr)
{
    paint(cr, kSlate);
    for (int i = 0; i < 4; ++i) {
        // Full lines are drawn across in both directions, and the body painted next hides all but
        // the 10 units sticking out on each side as pins.
        const double p = 34 + i * 10.7;
        line(cr, p, 14, p, 86, 4);
        line(cr, 14, p, 86, p, 4);
    }
    paint(cr, kSlateDeep);
    rounded_rect(cr, 24, 24, 52, 52, 6);
    cairo_fill(cr);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Even sums of row and column are green, so the corners and the centre match: five
            // green cells and four blue.
            paint(cr, (r + c) % 2 ? kScreenBlue : kPassGreen);
            cairo_rectangle(cr, 31 + c * 13.5, 31 + r * 13.5, 11, 11);
            cairo_fill(cr);
        }
}

void picture_frame(cairo_t* cr)
{
    paint(cr, rgb(0xe3f2fd));
    rounded_rect(cr, 10, 18, 80, 64, 5);
    cairo_fill(cr);
    paint(cr, kWarningAmber);
    disc(cr, 68, 36, 8);
    paint(cr, kPassGreen);
    cairo_move_to(cr, 12, 80);
    cairo_line_to(cr, 38, 46);
    cairo_line_to(cr, 56, 68);
    cairo_line_to(cr, 66, 56);
    cairo_line_to(cr, 88, 80);
    cairo_close_path(cr);
    cairo_fill(cr);
    paint(cr, kSlate);
    // The frame is stroked last so that it covers the raw edges of the hills.
    rounded_rect(cr, 10, 18, 80, 64, 5);
    stroke_width(cr, 5);
}

void speaker(cairo_t* cr)
{
    paint(cr, kSlate);
    cairo_move_to(cr, 12, 38);
    cairo_line_to(cr, 28, 38);
    cairo_line_to(cr, 50, 18);
    cairo_line_to(cr, 50, 82);
    cairo_line_to(cr, 28, 62);
    cairo_line_to(cr, 12, 62);
    cairo_close_path(cr);
    cairo_fill(cr);
    paint(cr, kInfoBlue);
    for (double r : {16.0, 28.0}) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, 52, 50, r, -kPi / 4, kPi / 4);
        stroke_width(cr, 6);
    }
}

void check_passed(cairo_t* cr)
{
    paint(cr, kPassGreen);
    cairo_move_to(cr, 16, 52);
    cairo_line_to(cr, 40, 76);
    cairo_line_to(cr, 84, 26);
    stroke_width(cr, 14);
}

// ---- wide pictures: 100 units high, width units wide ----

void wordmark(cairo_t* cr, double width, Rgb text)
{
    logo(cr, 50, 50, 42);
    // The logo ends at x 92 and the name starts at 108. Taking off 116 leaves a margin of 8 at the
    // right, so width must be above 116; a width of 400 gives the name 284 units.
    product_name(cr, 108, 24, width - 116, 52, text, false);
}

void splash(cairo_t* cr, double width, Rgb text)
{
    logo(cr, width / 2, 38, 28);
    product_name(cr, width * 0.2, 74, width * 0.6, 16, text, true);
}

void banner(cairo_t* cr, double width)
{
    const double cx = width / 2;
    paint(cr, kLineGrey);
    // The factor side mirrors each item about the middle. The links are drawn first, and their
    // ends at 95 disappear under the small screens, which begin at 92 from the middle.
    for (double side : {-1.0, 1.0})
        for (double y : {20.0, 50.0, 80.0})
            line(cr, cx + side * 40, 46, cx + side * 95, y, 2.5);
    // The outer edges lie 118 units from the middle, so the picture must be at least 236 units
    // wide to show them whole.
    for (double side : {-1.0, 1.0})
        for (double y : {20.0, 50.0, 80.0})
            monitor(cr, cx + side * 105 - 13, y - 9, 26, 16, kSlate, kScreenBlue);
    monitor(cr, cx - 38, 18, 76, 50, kBrandRed, kWhite);
    paint(cr, kBrandRed);
    play_mark(cr, cx + 2, 43, 22);
    paint(cr, kBrandRed, 0.8);
    for (double side : {-1.0, 1.0}) {
        for (double r : {48.0, 56.0}) {
            cairo_new_sub_path(cr);
            // Angle pi points left and 0 right, so both pairs of waves open away from the central
            // screen.
            const double mid = side < 0 ? kPi : 0;
            cairo_arc(cr, cx, 43, r, mid - 0.3, mid + 0.3);
            stroke_width(cr, 3);
        }
    }
}

// A playing device has a white screen with a red mark, an idle one a plain blue screen; phone and
// tablet do the same. The base reaches 5 units past the lid on both sides, so the whole covers x -
// 5 to x + 45 and y to y + 30.
void laptop(cairo_t* cr, double x, double y, bool playing)
{
    paint(cr, kSlate);
    rounded_rect(cr, x, y, 40, 26, 2);
    cairo_fill(cr);
    paint(cr, playing ? kWhite : kScreenBlue);
    cairo_rectangle(cr, x + 2.5, y + 2.5, 35, 21);
    cairo_fill(cr);
    if (playing) {
        paint(cr, kBrandRed);
        play_mark(cr, x + 20.5, y + 13, 10);
    }
    paint(cr, kSlateDeep);
    rounded_rect(cr, x - 5, y + 26, 50, 4, 2);
    cairo_fill(cr);
}

void phone(cairo_t* cr, double x, double y, bool playing)
{
    paint(cr, kSlateDeep);
    rounded_rect(cr, x, y, 16, 30, 3);
    cairo_fill(cr);
    paint(cr, playing ? kWhite : kScreenBlue);
    cairo_rectangle(cr, x + 1.8, y + 4, 12.4, 21);
    cairo_fill(cr);
    if (playing) {
        paint(cr, kBrandRed);
        play_mark(cr, x + 8.5, y + 14.5, 6);
    }
}

void tablet(cairo_t* cr, double x, double y, bool playing)
{
    paint(cr, kSlateDeep);
    rounded_rect(cr, x, y, 30, 38, 3);
    cairo_fill(cr);
    paint(cr, playing ? kWhite : kScreenBlue);
    cairo_rectangle(cr, x + 2.5, y + 3.5, 25, 30);
    cairo_fill(cr);
    if (playing) {
        paint(cr, kBrandRed);
        play_mark(cr, x + 15.5, y + 18.5, 9);
    }
}

void router_network(cairo_t* cr, double width)
{
    const double cx = width / 2;
    // Where each device sits and where its link reaches it.
    struct Device {
        double x, y;
        double link_x, link_y;
        int kind;  // 0 laptop, 1 monitor, 2 phone, 3 tablet
    };
    // Outermost edges lie 195 units from the middle, so the width must be at least 390. The order
    // matters too, because the playing test below goes by index.
    const Device devices[] = {
        {cx - 190, 50, cx - 170, 64, 0}, {cx - 125, 36, cx - 105, 64, 1},
        {cx - 62, 44, cx - 54, 60, 2},   {cx + 46, 40, cx + 61, 60, 3},
        {cx + 95, 36, cx + 115, 64, 1},  {cx + 150, 50, cx + 170, 64, 0},
    };
    paint(cr, kLineGrey);
    cairo_set_dash(cr, (const double[]){3, 3}, 2, 0);
    // The 16 is added to link_y for all devices: a laptop's 64 becomes 80, the bottom edge of its
    // base. A new device needs its link_y given 16 less than the wanted end.
    for (const auto& d : devices)
        line(cr, cx, 74, d.link_x, d.link_y + 16, 1.6);
    // The dash pattern would otherwise stay on the context and break up the antennas and waves
    // stroked below.
    cairo_set_dash(cr, nullptr, 0, 0);
    for (std::size_t i = 0; i < std::size(devices); ++i) {
        const auto& d = devices[i];
        const bool playing = i != 1;  // the first monitor shows its screen to the others
        switch (d.kind) {
        case 0: laptop(cr, d.x, d.y, playing); break;
        case 1: monitor(cr, d.x, d.y, 40, 28, kSlate, playing ? kWhite : kScreenBlue);
                if (playing) {
                    paint(cr, kBrandRed);
                    play_mark(cr, d.x + 20.5, d.y + 14, 10);
                }
                break;
        case 2: phone(cr, d.x, d.y, playing); break;
        default: tablet(cr, d.x, d.y, playing); break;
        }
    }
    // The router: a box with two antennas and its lights, sending waves.
    paint(cr, kSlateDeep);
    line(cr, cx - 18, 66, cx - 24, 40, 2.5);
    line(cr, cx + 18, 66, cx + 24, 40, 2.5);
    rounded_rect(cr, cx - 30, 64, 60, 18, 4);
    cairo_fill(cr);
    for (int i = 0; i < 4; ++i) {
        paint(cr, i == 0 ? kPassGreen : kScreenBlue);
        disc(cr, cx - 18 + i * 9, 73, 2.2);
    }
    paint(cr, kInfoBlue, 0.8);
    waves(cr, cx, 58, 12, 9, 3, 2.5);
}

void draw_square(cairo_t* cr, Motif motif, Ink ink)
{
    const Rgb colour = ink_colour(ink);
    // Symbols that never call paint depend on this colour being set before the switch.
    paint(cr, colour);
    switch (motif) {
    case Motif::logo: logo(cr, 50, 50, 49); break;
    case Motif::menu_bars: menu_bars(cr); break;
    case Motif::broadcast: broadcast(cr); break;
    case Motif::incoming: incoming(cr); break;
    case Motif::book: book(cr); break;
    case Motif::gear: gear(cr); break;
    // The coloured gauge is a different drawing, not a tinted one, so the ink is tested here.
    case Motif::gauge: ink == Ink::colour ? gauge_colour(cr) : gauge_symbol(cr); break;
    case Motif::update: update_symbol(cr); break;
    case Motif::info_outline: info_outline(cr); break;
    case Motif::marker: marker(cr); break;
    case Motif::avatar: avatar(cr); break;
    case Motif::viewer: viewer(cr); break;
    case Motif::network: network(cr); break;
    case Motif::activity: activity(cr, colour); break;
    case Motif::full_screen: full_screen(cr); break;
    case Motif::aspect: aspect(cr); break;
    case Motif::zoom: zoom(cr); break;
    case Motif::sliders: sliders(cr); break;
    case Motif::person_info: person_info(cr); break;
    case Motif::brightness: brightness(cr); break;
    case Motif::contrast: contrast(cr); break;
    case Motif::hue: hue(cr, colour); break;
    case Motif::saturation: saturation(cr); break;
    case Motif::help_badge: help_badge(cr); break;
    case Motif::sign_info: sign_disc(cr, kInfoBlue); info_mark(cr); break;
    case Motif::sign_question: sign_disc(cr, kInfoBlue); question_mark(cr); break;
    case Motif::sign_hourglass: sign_disc(cr, kInfoBlue); hourglass(cr); break;
    case Motif::sign_error: sign_disc(cr, kErrorRed); cross_mark(cr, 12); break;
    case Motif::sign_warning: sign_disc(cr, kWarningAmber); exclamation_mark(cr); break;
    case Motif::check_passed: check_passed(cr); break;
    // The bare cross uses the current source, so the red must be set first.
    case Motif::check_failed: paint(cr, kErrorRed); cross_mark(cr, 14); break;
    case Motif::channel_list: channel_list(cr); break;
    case Motif::screen_sending: screen_sending(cr); break;
    case Motif::screen_waiting: screen_waiting(cr); break;
    case Motif::channels: channels(cr); break;
    case Motif::certificate: certificate(cr); break;
    case Motif::codec_table: codec_table(cr); break;
    case Motif::picture_frame: picture_frame(cr); break;
    case Motif::speaker: speaker(cr); break;
    // A wide motif given equal sides lands here and leaves the picture empty.
    case Motif::wordmark:
    case Motif::splash:
    case Motif::banner:
    case Motif::router_network: break;  // wide; see draw_picture
    }
}

}  // namespace

void draw_picture(cairo_t* cr, const Picture& picture)
{
    cairo_save(cr);
    const Rgb text = picture.ink == Ink::light ? kWhite : rgb(0x202020);
    // The sides, not the motif, decide the route: a square motif with unequal sides falls to the
    // default below and draws nothing.
    if (picture.width == picture.height) {
        cairo_scale(cr, picture.width / 100.0, picture.height / 100.0);
        draw_square(cr, picture.motif, picture.ink);
    } else {
        const double unit = picture.height / 100.0;
        // Width in units follows from the height: 600 x 150 pixels gives a unit of 1.5 and a width
        // of 400.
        const double width = picture.width / unit;
        cairo_scale(cr, unit, unit);
        switch (picture.motif) {
        case Motif::wordmark: wordmark(cr, width, text); break;
        case Motif::splash: splash(cr, width, text); break;
        case Motif::banner: banner(cr, width); break;
        case Motif::router_network: router_network(cr, width); break;
        default: break;
        }
    }
    cairo_restore(cr);
}

void draw_icon(cairo_t* cr, int size)
{
    cairo_save(cr);
    cairo_scale(cr, size / 100.0, size / 100.0);
    // Radius 48 leaves 2 units free around the disc, just under one pixel at size 48.
    logo(cr, 50, 50, 48);
    cairo_restore(cr);
}

}  // namespace pictures
