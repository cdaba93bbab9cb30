// CSS rules built in code: the texts they write, and what GTK makes of them
// once applied to a widget on the suite's X server.
#include <gtest/gtest.h>

#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>

#include "style/css.h"

namespace {

// One rule and the exact text it must write. The table of these serves twice, for comparing texts
// and for feeding them to GTK's parser.
struct text_case {
    const char* what;
    // A function rather than a finished string, so the rule is built while a test runs and not
    // while the table is set up.
    std::function<std::string()> build;
    const char* expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's
// description instead of the raw bytes of the struct.
void PrintTo(const text_case& rule, std::ostream* out) { *out << rule.what; }

class CssText : public testing::TestWithParam<text_case> {};

TEST_P(CssText, RuleWritesItsText) {
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

std::string flat_button(uint32_t color) {
    ZUCSSButton rule;
    // The temporary ZUCSSObject supplies "none" for border-image. It may die at the end of the
    // statement because the setter copies its value into the declaration.
    rule.set_color(color).set_border().set_border_radius(0).set_border_width().set_border_image(
        ZUCSSObject());
    return rule.to_css();
}

const text_case text_cases[] = {
    {"hover button",
     [] {
         ZUCSSButton rule("hover");
         return rule.set_background_color(0x202020).set_color(0xffffff).to_css();
     },
     "button:hover { background-color: #202020; color: #ffffff; }"},
    {"empty label", [] { return ZUCSSLabel().to_css(); }, "label { }"},
    {"spinning image",
     [] {
         ZUCSSObjectAnimationRotate spin("spin");
         // Needed before set_animation, which copies the value as it is at that moment; keyframes
         // made later would not reach the rule.
         spin.make_keyframes();
         ZUCSSImage rule;
         return rule.set_animation(spin).to_css();
     },
     "@keyframes spin { to { -gtk-icon-transform: rotate(1turn); } } image { animation-name: "
     "spin; animation-duration: 1s; animation-timing-function: linear; "
     "animation-iteration-count: infinite; }"},
    {"flat button", [] { return flat_button(0x3a7bd5); },
     "button { color: #3a7bd5; border: 0px; border-radius: 0px; border-width: 0px; "
     "border-image: none; }"},
    {"same property twice",
     [] { return ZUCSSBox().set_color(1).set_color(2).to_css(); },
     "box { color: #000001; color: #000002; }"},
    {"two states", [] { return ZUCSSButton("hover:active").to_css(); },
     "button:hover:active { }"},
    {"white rgba", [] { return ZUCSSWindow().set_background_rgba(1, 1, 1, 1).to_css(); },
     "window { background-color: rgba(255, 255, 255, 1.00); }"},
    {"rgba neither clamped nor rounded",
     [] { return ZUCSSGrid().set_background_rgba(1.5f, -0.1f, 0.999f, 0.5f).to_css(); },
     "grid { background-color: rgba(382, -25, 254, 0.50); }"},
    {"sizes and weights",
     [] {
         return ZUCSSViewport()
             .set_font_size(12)
             .set_border_radius(0)
             .set_min_width()
             .set_min_height()
             .set_font_weight()
             .set_font_bold()
             .to_css();
     },
     "viewport { font-size: 12px; border-radius: 0px; min-width: 10px; min-height: 10px; "
     "font-weight: 500; font-weight: bold; }"},
    {"gradient, shadow and plain values",
     [] {
         ZUCSSObjectRadialGradient gradient;
         gradient.set_colors(0x112233, 0x445566);
         ZUCSSObjectShadow shadow;
         shadow.set_color(0);
         ZUCSSExpander rule;
         rule.set_background_image(gradient).set_box_shadow(shadow).set_background(0xabcdef);
         // There is no setter for text-shadow or font-style, so these two go straight into the
         // public declarations. They must come out in order with those the setters added.
         rule.declarations.push_back({css_text_shadow, shadow.value});
         rule.declarations.push_back({css_font_style, "italic"});
         return rule.to_css();
     },
     "expander { background-image: radial-gradient(circle at center, #112233, #445566 100%); "
     "box-shadow: 1px 1px #000000; background: #abcdef; text-shadow: 1px 1px #000000; "
     "font-style: italic; }"},
    {"numbers without a name go in front",
     [] {
         ZUCSSSeparator rule;
         // Three ways to have no name: past the table's end, below zero, and the null entry inside
         // the table. All three values go in front in the order pushed, and only min-width stays
         // between the braces.
         rule.declarations.push_back({ZUCSSProperty(99), "@a"});
         rule.declarations.push_back({ZUCSSProperty(-1), "@b"});
         rule.declarations.push_back({css_prefix, "@c"});
         return rule.set_min_width().to_css();
     },
     "@a@b@c separator { min-width: 10px; }"},
};

INSTANTIATE_TEST_SUITE_P(Rules, CssText, testing::ValuesIn(text_cases),
                         [](const testing::TestParamInfo<text_case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. "empty label" becomes
                             // "empty_label", so two descriptions must differ in more than their
                             // punctuation.
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(CssValues, HexColoursAreSixLowerCaseDigitsOrMore) {
    EXPECT_EQ(color_to_hex(0), "000000");
    EXPECT_EQ(color_to_hex(0xABCDEF), "abcdef");
    EXPECT_EQ(color_to_hex(0x00ff80), "00ff80");
    // Seven digits: the zero filling sets a lower limit and cuts nothing off.
    EXPECT_EQ(color_to_hex(0x1000000), "1000000");
}

TEST(CssValues, FreshObjectIsNoneAndRotationWaitsForItsKeyframes) {
    ZUCSSObject none;
    EXPECT_EQ(none.name, "unnamed");
    EXPECT_EQ(none.value, "none");
    ZUCSSObjectAnimationRotate spin("spin");
    EXPECT_EQ(spin.name, "spin");
    // The constructor sets only the name, so the rotation still carries the value of a plain
    // object.
    EXPECT_EQ(spin.value, "none");
}

TEST(CssValues, PropertyNamesEndAtTheTable) {
    EXPECT_EQ(css_property_name(css_color), "color");
    EXPECT_EQ(css_property_name(css_text_shadow), "text-shadow");
    EXPECT_EQ(css_property_name(css_animation_iteration_count), "animation-iteration-count");
    EXPECT_EQ(css_property_name(css_prefix), "");
    // The table's last index is 19, so 20 is the first number past it.
    EXPECT_EQ(css_property_name(ZUCSSProperty(20)), "");
    EXPECT_EQ(css_property_name(ZUCSSProperty(-1)), "");
}

// A locale whose decimal separator is a comma, made for the test when none is
// installed (glibc reads LOCPATH at every setlocale).
bool use_decimal_comma_locale() {
    // Succeeds at once where the system has the locale; setlocale returns null and changes nothing
    // when it does not.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        return true;
    // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
    // six X characters.
    char folder[] = "/tmp/velmora-locale-XXXXXX";
    if (!mkdtemp(folder))
        return false;
    // The folder carries the locale's name because glibc looks for a directory of that name below
    // LOCPATH. The slash in the path makes localedef write there instead of into the system's own
    // archive.
    const std::string made = std::string(folder) + "/de_DE.UTF-8";
    const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return false;
    // Must come before the second setlocale, which would otherwise search only the usual places
    // and fail as the first one did.
    setenv("LOCPATH", folder, 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(CssValues, AlphaKeepsItsPointUnderADecimalCommaLocale) {
    ASSERT_TRUE(use_decimal_comma_locale()) << "localedef could not make de_DE.UTF-8";
    // Proves that the comma is really in force. With a point as separator the test would pass
    // without having tested anything.
    ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
    const std::string text = ZUCSSBox().set_background_rgba(0, 0, 0, 0.5f).to_css();
    // The locale belongs to the whole process, so it is put back before the comparison and the
    // tests that follow. The text has been built by then.
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(text, "box { background-color: rgba(0, 0, 0, 0.50); }");
}

// GTK on the suite's display: a window with a label, realised.
class CssOnWidget : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // gtk_init_check returns false without a display where gtk_init would end the process, so
        // the missing display shows up as a failed assertion in SetUp.
        gtk_init_check(nullptr, nullptr);
        // Registers gtkmm's wrapper classes, which Gtk::Main's constructor would otherwise do; no
        // such object is created here.
        Gtk::Main::init_gtkmm_internals();
    }

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a window that was never made.
        ASSERT_NE(gdk_display_get_default(), nullptr) << "GTK found no display (DISPLAY unset?)";
        window = std::make_unique<Gtk::Window>();
        window->add(label);
        window->show_all();
    }

    Gdk::RGBA color_of(Gtk::Widget& widget) {
        // Asks for the colour in the widget's present state, so a rule for another state, such as
        // hover, would not show in the answer.
        return widget.get_style_context()->get_color(widget.get_state_flags());
    }

    static bool same_color(const Gdk::RGBA& color, uint32_t rgb) {
        // Rounds to the nearest integer, since a channel such as 0x12 is stored as 18 / 255 and
        // may come back a hair below 18. Alpha is not compared.
        auto channel = [](double value) { return int(value * 255.0 + 0.5); };
        return channel(color.get_red()) == int((rgb >> 16) & 0xff) &&
               channel(color.get_green()) == int((rgb >> 8) & 0xff) &&
               channel(color.get_blue()) == int(rgb & 0xff);
    }

    // The label goes before its window.
    std::unique_ptr<Gtk::Window> window;
    // Members are destroyed in reverse order of declaration, so it has to stand below window.
    Gtk::Label label{"text"};
};

TEST_F(CssOnWidget, StyleContextAnswersTheAppliedColourAndClass) {
    ASSERT_TRUE(ZUCSSLabel().set_color(0x123456).apply_to(label));
    EXPECT_TRUE(same_color(color_of(label), 0x123456));
    EXPECT_FALSE(label.get_style_context()->has_class("velmora-flat"));

    // The second text takes the first one's place, and only this call names a class, which is why
    // has_class is false before it and true after.
    ASSERT_TRUE(apply_css(label, ZUCSSLabel().set_color(0x00ff80).to_css(), "velmora-flat"));
    EXPECT_TRUE(same_color(color_of(label), 0x00ff80));
    EXPECT_TRUE(label.get_style_context()->has_class("velmora-flat"));
}

TEST_F(CssOnWidget, EveryRuleTheWindowsBuildParses) {
    for (const auto& rule : text_cases) {
        // Matched by its description, so renaming that case in the table means changing this text
        // as well.
        if (std::string(rule.what).find("numbers without a name") != std::string::npos)
            continue;  // made-up "@a" prefixes are not CSS
        EXPECT_TRUE(apply_css(label, rule.build(), {})) << rule.what;
    }
    // The widget is a label, so these button rules match nothing on it. Only the parsing of
    // several rules in one text, one per line, is checked here.
    const std::string joined = ZUCSSButton().set_color(1).to_css() + "\n" +
                               ZUCSSButton("hover").set_color(2).to_css() + "\n" +
                               ZUCSSButton("hover:active").set_color(3).to_css();
    EXPECT_TRUE(apply_css(label, joined, {}));
}

TEST_F(CssOnWidget, SevenDigitColourIsRefusedWithoutChangingTheWidget) {
    ASSERT_TRUE(ZUCSSLabel().set_color(0x204060).apply_to(label));
    const size_t texts = applied_css_count(label);

    const std::string seven = ZUCSSLabel().set_color(0x1000000).to_css();
    ASSERT_EQ(seven, "label { color: #1000000; }");
    // Starts as true so that the check for false can pass only if apply_css really returned false.
    bool applied = true;
    EXPECT_NO_THROW(applied = apply_css(label, seven, "velmora-refused"));
    EXPECT_FALSE(applied);
    EXPECT_TRUE(same_color(color_of(label), 0x204060));
    // The class is added after parsing succeeds, so a refused text must not leave its class
    // behind.
    EXPECT_FALSE(label.get_style_context()->has_class("velmora-refused"));
    EXPECT_EQ(applied_css_count(label), texts);
}

TEST_F(CssOnWidget, RestylesReplaceTheWidgetsProviderAndTheLastAppliedWins) {
    // Theme flips and size steps of a long session: each text differs.
    for (unsigned step = 0; step < 40; ++step) {
        // The font size also changes with each step, from 10 to 49, so no two texts are equal and
        // the shortcut for an unchanged text is never taken.
        const uint32_t colour = step % 2 ? 0xf0f0f0 : 0x101010;
        ASSERT_TRUE(apply_css(label, ZUCSSLabel().set_font_size(10 + step).set_color(colour).to_css(), {}));
        EXPECT_TRUE(same_color(color_of(label), colour)) << "step " << step;
        EXPECT_EQ(applied_css_count(label), 1u) << "step " << step;
    }
    // The earlier text's declarations go with it.
    ASSERT_TRUE(apply_css(label, ZUCSSLabel().set_font_size(12).to_css(), {}));
    // The last step, 39, is odd and left 0xf0f0f0. The new text sets no colour, so seeing that one
    // still would mean the old provider had stayed attached.
    EXPECT_FALSE(same_color(color_of(label), 0xf0f0f0));
    EXPECT_EQ(applied_css_count(label), 1u);
}

TEST_F(CssOnWidget, ProvidersGoWithTheWidget) {
    auto other = std::make_unique<Gtk::Label>("gone");
    ASSERT_TRUE(ZUCSSLabel().set_color(0x010203).apply_to(*other));
    EXPECT_EQ(applied_css_count(*other), 1u);
    // The record belongs to one widget: styling another label leaves this one, new for each test,
    // with none.
    EXPECT_EQ(applied_css_count(label), 0u);
    // This label was never put in a container, so deleting it drops the last reference and runs
    // the function that frees its record.
    other.reset();  // LeakSanitizer sees the providers go
}

}  // namespace
