// Small CSS rules built in code. A rule (`ZUCSSItem` and one subclass per
// widget node) collects declarations through chainable setters and writes
// itself as CSS text; `apply_css` puts such a text on one widget. Value objects
// (`ZUCSSObject` and its subclasses) build the composite values some
// declarations take; a plain `ZUCSSObject` is the value "none".
//
// Rules and value objects are plain values: build them on the stack, chain the
// setters, take the text. Colours are 24-bit numbers 0xRRGGBB.
//
// Threads: building texts is free of GTK and may happen anywhere; `apply_css`
// and `ZUCSSItem::apply_to` belong to the GUI thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Gtk {
class Widget;
}

// The property of a declaration. Any 32-bit number may be stored; only the
// named ones below have a CSS name.
enum ZUCSSProperty : int32_t {
    css_color = 0,
    css_background = 1,
    css_background_color = 2,
    css_background_image = 3,
    css_min_width = 4,
    css_min_height = 5,
    css_border = 6,
    css_border_radius = 7,
    css_border_width = 8,
    css_border_image = 9,
    css_font_size = 10,
    css_font_style = 11,
    css_font_weight = 12,
    css_box_shadow = 13,
    css_text_shadow = 14,
    // No name: the value is written in front of the selector (keyframes).
    css_prefix = 15,
    css_animation_name = 16,
    css_animation_duration = 17,
    css_animation_timing_function = 18,
    css_animation_iteration_count = 19,
};

// One declaration: property and its CSS value text.
struct ZUCSSDeclaration {
    ZUCSSProperty property;
    std::string value;
};

// A named CSS value; as it is, the value "none".
class ZUCSSObject {
public:
    virtual ~ZUCSSObject() = default;

    std::string name = "unnamed";
    std::string value = "none";
};

// A text shadow of one pixel down and right.
class ZUCSSObjectShadow : public ZUCSSObject {
public:
    // value = "1px 1px #rrggbb".
    void set_color(uint32_t color);
};

// A circular gradient from the centre outwards.
class ZUCSSObjectRadialGradient : public ZUCSSObject {
public:
    // value = "radial-gradient(circle at center, #inner, #outer 100%)".
    void set_colors(uint32_t inner, uint32_t outer);
};

// A rotation of an icon, one turn per second, for `ZUCSSItem::set_animation`.
class ZUCSSObjectAnimationRotate : public ZUCSSObject {
public:
    // name = the animation's name; value stays "none" until make_keyframes.
    explicit ZUCSSObjectAnimationRotate(const std::string& animation_name);
    // value = the keyframes rule: "@keyframes <name> { to {
    // -gtk-icon-transform: rotate(1turn); } }" (without line breaks).
    void make_keyframes();
};

// A rule for one widget node, optionally in a state.
class ZUCSSItem {
public:
    virtual ~ZUCSSItem() = default;

    // The CSS node name ("button", "label", ...).
    virtual std::string node_name() const = 0;
    // The pseudo-class part of the selector without the leading ":".
    virtual std::string state_name() const { return state; }

    // Each setter appends one declaration (set_animation five) and returns
    // the rule. Pixel values are unsigned decimal followed by "px".
    ZUCSSItem& set_color(uint32_t color);
    ZUCSSItem& set_background(uint32_t color);
    ZUCSSItem& set_background_color(uint32_t color);
    // "rgba(R, G, B, A)": R, G, B are the components times 255 truncated
    // (not clamped, so 1.5 gives 382), A has two decimals and a "." whatever
    // the locale.
    ZUCSSItem& set_background_rgba(float red, float green, float blue, float alpha);
    ZUCSSItem& set_background_image(const ZUCSSObject& image);
    // min-width: 10px.
    ZUCSSItem& set_min_width();
    // min-height: 10px.
    ZUCSSItem& set_min_height();
    // border: 0px.
    ZUCSSItem& set_border();
    ZUCSSItem& set_border_radius(unsigned pixels);
    // border-width: 0px.
    ZUCSSItem& set_border_width();
    ZUCSSItem& set_border_image(const ZUCSSObject& image);
    // font-weight: 500.
    ZUCSSItem& set_font_weight();
    // font-weight: bold.
    ZUCSSItem& set_font_bold();
    ZUCSSItem& set_font_size(unsigned pixels);
    ZUCSSItem& set_box_shadow(const ZUCSSObject& shadow);
    // The rotation's keyframes (make_keyframes first) in front of the
    // selector, then its name, 1s, linear and infinite.
    ZUCSSItem& set_animation(const ZUCSSObjectAnimationRotate& rotation);

    // The rule as CSS text: the values without a name, a blank, then
    // "node:state { name: value; ... }" ("node { ... }" without a state).
    std::string to_css() const;

    // apply_css of to_css on widget, without a class. See apply_css.
    bool apply_to(Gtk::Widget& widget) const;

    // In the order added; the same property twice is written twice.
    std::vector<ZUCSSDeclaration> declarations;
    // "hover", "active", "hover:active", ...; empty for none.
    std::string state;

protected:
    ZUCSSItem& append(ZUCSSProperty property, std::string value);
};

class ZUCSSBox : public ZUCSSItem {
public:
    std::string node_name() const override { return "box"; }
};

class ZUCSSGrid : public ZUCSSItem {
public:
    std::string node_name() const override { return "grid"; }
};

class ZUCSSViewport : public ZUCSSItem {
public:
    std::string node_name() const override { return "viewport"; }
};

class ZUCSSLabel : public ZUCSSItem {
public:
    std::string node_name() const override { return "label"; }
};

class ZUCSSButton : public ZUCSSItem {
public:
    ZUCSSButton() = default;
    explicit ZUCSSButton(const std::string& button_state) { state = button_state; }
    std::string node_name() const override { return "button"; }
};

class ZUCSSImage : public ZUCSSItem {
public:
    std::string node_name() const override { return "image"; }
};

class ZUCSSSeparator : public ZUCSSItem {
public:
    std::string node_name() const override { return "separator"; }
};

class ZUCSSExpander : public ZUCSSItem {
public:
    std::string node_name() const override { return "expander"; }
};

class ZUCSSWindow : public ZUCSSItem {
public:
    std::string node_name() const override { return "window"; }
};

// Puts css on widget at the user priority (GTK_STYLE_PROVIDER_PRIORITY_USER)
// and adds class_name as a style class when it is not empty. The text
// replaces the one apply_css put on the widget before (a widget holds one
// such provider, whatever the number of restyles): give a widget all its
// rules in one text, joined by line feeds. Applying the text the widget
// already holds changes nothing. False, and the widget unchanged (its earlier
// text stays), when GTK cannot parse css (the reason is logged) or the widget
// has no style context.
bool apply_css(Gtk::Widget& widget, const std::string& css, const std::string& class_name);

// The number of providers apply_css keeps on widget: 0 or 1.
size_t applied_css_count(const Gtk::Widget& widget);

// The colour in lower-case hexadecimal, at least six digits, zero-filled, no
// prefix: 0x00ff80 gives "00ff80", 0x1000000 gives "1000000" (which GTK does
// not take as a colour).
std::string color_to_hex(uint32_t color);

// The CSS name of property; empty for css_prefix and numbers without one.
std::string css_property_name(ZUCSSProperty property);
