/*
 * Builds CSS rules as text and keeps one style provider per widget up to date with such a text.
 * Setters format their values and append them to a rule's declarations; to_css later sorts these
 * into a prefix and a body, using the property name table to tell them apart. apply_css parses the
 * finished text into a new provider and swaps it for the one recorded on the widget. That record
 * lives in the widget's GObject data, so it needs no table here and goes when the widget goes.
 */
#include "style/css.h"

#include <glib.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/widget.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace {

// Indexed by the value of ZUCSSProperty, so the order here must match the enum; an entry added in
// the middle would rename the properties after it. The null entry stands at 15, css_prefix, and
// makes css_property_name return an empty name for it.
const char* const property_names[] = {
    "color",           "background",         "background-color",          "background-image",
    "min-width",       "min-height",         "border",                    "border-radius",
    "border-width",    "border-image",       "font-size",                 "font-style",
    "font-weight",     "box-shadow",         "text-shadow",               nullptr,
    "animation-name",  "animation-duration", "animation-timing-function", "animation-iteration-count",
};

std::string hex_color(uint32_t color) { return "#" + color_to_hex(color); }

std::string pixels(unsigned count) { return std::to_string(count) + "px"; }

// A colour component times 255, truncated toward zero; a product outside the
// 32-bit range (or not a number) would have no integer, so it stops at the
// range's end (0 for not a number).
int32_t scaled_component(float component) {
    const float scaled = component * 255.0f;
    if (std::isnan(scaled))
        return 0;
    // 2147483648 is 2 to the power 31, which a float holds exactly, whereas INT32_MAX would be
    // rounded up to it. Comparing with >= therefore catches the first value the cast below could
    // not represent; such a cast is undefined in C++.
    if (scaled >= 2147483648.0f)
        return INT32_MAX;
    if (scaled <= -2147483648.0f)
        return INT32_MIN;
    // The cast drops the fraction: 0.999 gives 254.745 and so 254, -0.1 gives -25.5 and so -25.
    return static_cast<int32_t>(scaled);
}

// The provider apply_css keeps on one widget, with the text it holds.
struct widget_provider {
    std::string css;
    Glib::RefPtr<Gtk::CssProvider> provider;
};
const char* const provider_key = "velmora-css-provider";

// Null until apply_css has succeeded once on the widget. The widget owns the record, so callers
// must not delete it.
widget_provider* provider_of(const Gtk::Widget& widget) {
    return static_cast<widget_provider*>(g_object_get_data(G_OBJECT(widget.gobj()), provider_key));
}

}  // namespace

std::string color_to_hex(uint32_t color) {
    std::ostringstream text;
    text << std::hex << std::nouppercase;
    // The width is a minimum and holds for the next output only. Longer numbers are written in
    // full, which is how 0x1000000 comes out with seven digits.
    text.width(6);
    text.fill('0');
    text << color;
    return text.str();
}

std::string css_property_name(ZUCSSProperty property) {
    const auto index = static_cast<int64_t>(property);
    // The range is checked before the table is read, since the enum may carry any 32-bit number,
    // negative ones included.
    if (index < 0 || index >= int64_t(std::size(property_names)) || !property_names[index])
        return {};
    return property_names[index];
}

void ZUCSSObjectShadow::set_color(uint32_t color) { value = "1px 1px " + hex_color(color); }

void ZUCSSObjectRadialGradient::set_colors(uint32_t inner, uint32_t outer) {
    value = "radial-gradient(circle at center, " + hex_color(inner) + ", " + hex_color(outer) +
            " 100%)";
}

ZUCSSObjectAnimationRotate::ZUCSSObjectAnimationRotate(const std::string& animation_name) {
    name = animation_name;
}

void ZUCSSObjectAnimationRotate::make_keyframes() {
    value = "@keyframes " + name + " { to { -gtk-icon-transform: rotate(1turn); } }";
}

ZUCSSItem& ZUCSSItem::append(ZUCSSProperty property, std::string value) {
    // Declarations are added, never merged. When a property occurs twice, both reach the text and
    // CSS lets the later one win.
    declarations.push_back({property, std::move(value)});
    return *this;
}

ZUCSSItem& ZUCSSItem::set_color(uint32_t color) { return append(css_color, hex_color(color)); }

ZUCSSItem& ZUCSSItem::set_background(uint32_t color) {
    return append(css_background, hex_color(color));
}

ZUCSSItem& ZUCSSItem::set_background_color(uint32_t color) {
    return append(css_background_color, hex_color(color));
}

ZUCSSItem& ZUCSSItem::set_background_rgba(float red, float green, float blue, float alpha) {
    // Room for any float: the largest has 39 digits before the point, and sign, point and two
    // decimals bring it to 43 characters.
    char alpha_text[64];
    std::snprintf(alpha_text, sizeof alpha_text, "%.2f", double(alpha));
    std::string alpha_value = alpha_text;
    // A locale with a decimal comma must not end the value early.
    std::replace(alpha_value.begin(), alpha_value.end(), ',', '.');
    return append(css_background_color,
                  "rgba(" + std::to_string(scaled_component(red)) + ", " +
                      std::to_string(scaled_component(green)) + ", " +
                      std::to_string(scaled_component(blue)) + ", " + alpha_value + ")");
}

ZUCSSItem& ZUCSSItem::set_background_image(const ZUCSSObject& image) {
    return append(css_background_image, image.value);
}

ZUCSSItem& ZUCSSItem::set_min_width() { return append(css_min_width, pixels(10)); }

ZUCSSItem& ZUCSSItem::set_min_height() { return append(css_min_height, pixels(10)); }

ZUCSSItem& ZUCSSItem::set_border() { return append(css_border, pixels(0)); }

ZUCSSItem& ZUCSSItem::set_border_radius(unsigned count) {
    return append(css_border_radius, pixels(count));
}

ZUCSSItem& ZUCSSItem::set_border_width() { return append(css_border_width, pixels(0)); }

ZUCSSItem& ZUCSSItem::set_border_image(const ZUCSSObject& image) {
    return append(css_border_image, image.value);
}

ZUCSSItem& ZUCSSItem::set_font_weight() { return append(css_font_weight, "500"); }

ZUCSSItem& ZUCSSItem::set_font_bold() { return append(css_font_weight, "bold"); }

ZUCSSItem& ZUCSSItem::set_font_size(unsigned count) { return append(css_font_size, pixels(count)); }

ZUCSSItem& ZUCSSItem::set_box_shadow(const ZUCSSObject& shadow) {
    return append(css_box_shadow, shadow.value);
}

ZUCSSItem& ZUCSSItem::set_animation(const ZUCSSObjectAnimationRotate& rotation) {
    // The keyframes travel as a declaration without a name, which to_css moves in front of the
    // selector. make_keyframes must have run before: otherwise the value is still "none" and the
    // text starts "none image {", a selector for an image inside a node called none.
    append(css_prefix, rotation.value);
    append(css_animation_name, rotation.name);
    append(css_animation_duration, "1s");
    append(css_animation_timing_function, "linear");
    return append(css_animation_iteration_count, "infinite");
}

std::string ZUCSSItem::to_css() const {
    std::string prefix;
    std::string body;
    for (const auto& declaration : declarations) {
        const std::string name = css_property_name(declaration.property);
        // Any property without a name lands here, css_prefix as well as numbers outside the table.
        // These values are joined with nothing between them, in the order they were added.
        if (name.empty())
            prefix += declaration.value;
        else
            body += name + ": " + declaration.value + "; ";
    }
    if (!prefix.empty())
        prefix += " ";
    // node_name and state_name are virtual, so the subclass decides the selector. A button with
    // state "hover" and one colour gives "button:hover { color: #ffffff; }"; a rule without
    // declarations gives "label { }".
    std::string text = prefix + node_name();
    const std::string pseudo_class = state_name();
    if (!pseudo_class.empty())
        text += ":" + pseudo_class;
    return text + " { " + body + "}";
}

bool ZUCSSItem::apply_to(Gtk::Widget& widget) const { return apply_css(widget, to_css(), {}); }

bool apply_css(Gtk::Widget& widget, const std::string& css, const std::string& class_name) {
    auto context = widget.get_style_context();
    if (!context)
        return false;

    widget_provider* applied = provider_of(widget);
    // Parsing is skipped when the widget already holds this very text. Control still reaches the
    // class step below, so a new class name is added even then.
    if (!applied || applied->css != css) {
        auto provider = Gtk::CssProvider::create();
        if (!provider)
            return false;
        try {
            // The text is parsed into a provider that is not attached yet. gtkmm reports a parse
            // error by throwing, and returning at that point leaves the old provider, its record
            // and the style classes untouched.
            provider->load_from_data(css);
        } catch (const Glib::Error& error) {
            g_warning("style not applied, GTK cannot parse \"%s\": %s", css.c_str(), error.what().c_str());
            return false;
        }
        // The new text takes the earlier one's place: a widget restyled at
        // every theme switch and size step keeps one provider, and the style
        // machinery one rule set, however long the session.
        if (applied) {
            context->remove_provider(applied->provider);
        } else {
            applied = new widget_provider();
            // Hands the record to the widget: GObject calls the function when the widget is
            // finalised, which frees the text and releases the provider reference. Later restyles
            // reuse the same record, so this happens once per widget.
            g_object_set_data_full(G_OBJECT(widget.gobj()), provider_key, applied,
                                   [](gpointer data) { delete static_cast<widget_provider*>(data); });
        }
        applied->css = css;
        // The reference is kept because remove_provider needs this same provider at the next
        // restyle.
        applied->provider = provider;
        context->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_USER);
    }
    // Classes accumulate: a restyle with another class name does not take the earlier one away.
    if (!class_name.empty())
        context->add_class(class_name);
    return true;
}

size_t applied_css_count(const Gtk::Widget& widget) { return provider_of(widget) ? 1 : 0; }
