// The about window: its sizes as proportions of the layout size, the
// bundle's notices, libraries and licence sections as shipped, how missing
// or special entries read, its own texts in the user's language, and when
// the text (with its collapsible sections) is built again. Each case runs in
// a process of its own.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtkmm/bin.h>
#include <gtkmm/scrolledwindow.h>

#include <glibmm/spawn.h>
#include <libintl.h>

#include <clocale>
#include <filesystem>
#include <map>

#include "resources/resources.h"
#include "window/tests/gtk_test_support.h"
#include "window/tests/own_screen.h"
#include "windows/about_window.h"
#include "windows/text_layout.h"

namespace {

using window_test::text_tag_int;
using window_test::wait_until;

// Fixes what the measured sizes depend on, the screen and its resolution, before a window exists.
// The helpers then read the built window back through its text buffer, where sections and pictures
// sit among the characters.
class AboutWindowTest : public window_test::GtkApp {
protected:
    // The order matters: the screen has to be there before GTK opens its display, and the
    // resolution can only be set once a default GdkScreen exists.
    void SetUp() override
    {
        // The ladder the cases step through is that of a 1280 x 800 screen.
        const std::string missing = window_test::own_screen("1280x800x24");
        // An empty string means the screen is up. Otherwise the text says what is missing, and the
        // fatal failure keeps the case body from running.
        ASSERT_TRUE(missing.empty()) << missing;
        html_register_resource();
        GtkApp::SetUp();
        gdk_screen_set_resolution(gdk_screen_get_default(), 96);
    }

    // The result can be null, so each case asserts it before use.
    std::shared_ptr<AboutWindow> build() const
    {
        return app->build_window<AboutWindow>(ZUApplication::glade_xml<AboutWindow>(),
                                              ZUApplication::glade_id<AboutWindow>(), {});
    }

    // Ask for the buffer again after every fill: a rebuild gives the text view a new one, and a
    // buffer held from before shows the old content.
    static Glib::RefPtr<Gtk::TextBuffer> buffer_of(AboutWindow& window) { return window.text_view()->get_buffer(); }
    // The true includes hidden text. Pictures and child anchors leave no character in this string,
    // so its offsets do not match buffer offsets.
    static std::string text_of(AboutWindow& window) { return buffer_of(window)->get_text(true).raw(); }

    // The collapsible sections of the buffer, in order.
    static std::vector<Gtk::Expander*> sections(AboutWindow& window)
    {
        // An anchor takes up one character of the buffer, so stepping an iterator character by
        // character meets every one. The pointers are borrowed from the window; fetch the list
        // again after a rebuild.
        std::vector<Gtk::Expander*> found;
        const auto buffer = buffer_of(window);
        for (auto at = buffer->begin(); at != buffer->end(); ++at)
            if (const auto anchor = at.get_child_anchor())
                for (Gtk::Widget* widget : anchor->get_widgets())
                    if (auto* expander = dynamic_cast<Gtk::Expander*>(widget))
                        found.push_back(expander);
        return found;
    }

    static std::vector<Glib::RefPtr<Gdk::Pixbuf>> pictures(AboutWindow& window)
    {
        // A picture also takes up one buffer character, so the result is in reading order, which
        // lets a case tell the logo from the word-mark by index.
        std::vector<Glib::RefPtr<Gdk::Pixbuf>> found;
        const auto buffer = buffer_of(window);
        for (auto at = buffer->begin(); at != buffer->end(); ++at)
            if (const auto picture = at.get_pixbuf())
                found.push_back(picture);
        return found;
    }

    // Rounds the style's font size to whole pixels. 21 px at 96 dpi grows to 26.25 at 120 dpi and
    // reads as 26.
    static int font_px(Gtk::Widget& widget)
    {
        GtkStyleContext* context = widget.get_style_context()->gobj();
        // Stays at -1 if the style gives no size, which the rounding below turns into 0, a value
        // no case expects.
        double size = -1;
        gtk_style_context_get(context, gtk_style_context_get_state(context), "font-size", &size, nullptr);
        return int(size + 0.5);
    }
};

TEST_F(AboutWindowTest, At800By480TheSizesAreTheirShares)
{
    const auto window = build();
    ASSERT_TRUE(window);
    // The tags' sizes and the pictures must come out the same at both resolutions; of what is
    // checked here, only the section titles' font follows the dpi.
    for (const double dpi : {96.0, 120.0}) {
        gdk_screen_set_resolution(gdk_screen_get_default(), dpi);
        // Filling directly with a theme and size makes the result independent of the size the
        // window really has on screen.
        window->fill_text(theme_light, 800, 480);
        const auto buffer = buffer_of(*window);
        // At 800 by 480 the expected 40 equals a twentieth of the width. The tag "margin" is
        // checked for its margins only, so it is absent from the size loop below.
        for (const char* tag : {"head", "text", "tool", "bold", "margin"}) {
            EXPECT_EQ(text_tag_int(buffer, tag, "left-margin"), 40) << tag;
            EXPECT_EQ(text_tag_int(buffer, tag, "right-margin"), 40) << tag;
        }
        // The tag's size is in Pango units, 1024 to the point: 16 points read as 16384.
        for (const char* tag : {"head", "text", "tool", "bold"})
            EXPECT_EQ(text_tag_int(buffer, tag, "size"), 16 * PANGO_SCALE) << tag;
        EXPECT_EQ(text_tag_int(buffer, "head", "weight"), 700);
        EXPECT_EQ(text_tag_int(buffer, "bold", "weight"), 700);
        EXPECT_EQ(text_tag_int(buffer, "text", "weight"), 400);

        const auto shown = pictures(*window);
        // Fatal, because the lines below index both pictures.
        ASSERT_EQ(shown.size(), 2u) << "logo and word-mark";
        EXPECT_EQ(shown[0]->get_width(), 160);
        EXPECT_EQ(shown[0]->get_height(), 160) << "the round logo stays round";
        EXPECT_EQ(shown[1]->get_width(), 160);

        const auto expanders = sections(*window);
        ASSERT_FALSE(expanders.empty());
        for (Gtk::Expander* expander : expanders) {
            // The cast gives null for a section without a child or with one of another type, so
            // the assertion comes before the size checks.
            auto* scrolled = dynamic_cast<Gtk::ScrolledWindow*>(expander->get_child());
            ASSERT_TRUE(scrolled);
            // 712 is 0.89 of the width 800, and the 240 below is half of the height 480.
            EXPECT_EQ(scrolled->get_min_content_width(), 712);
            EXPECT_EQ(scrolled->get_min_content_height(), 240);
            EXPECT_FALSE(expander->get_expanded());
            EXPECT_EQ(font_px(*expander), dpi == 96.0 ? 21 : 26) << dpi << " dpi";
        }
    }
}

TEST_F(AboutWindowTest, TheShippedBundleShowsItsNoticesLibrariesAndLicences)
{
    const auto window = build();
    ASSERT_TRUE(window);
    const std::string text = text_of(*window);
    GResource* bundle = html_get_resource();
    // Reads the bundle the way the expectations need it: stem and index make the path, and an
    // empty result stands for an entry that is not there. The loops below end on that.
    const auto entry = [&](const std::string& stem, int i) {
        return read_resource_text(bundle, about_entry_path(stem, i));
    };
    EXPECT_NE(text.find("Version: 7.0"), std::string::npos);
    for (int i = 0; i < 2; ++i) {
        // Checked first because an empty notice would reduce the search below to a bare blank
        // line, which the text contains anyway.
        ASSERT_FALSE(entry("ztabout_preamble_", i).empty()) << "notice " << i;
        EXPECT_NE(text.find(entry("ztabout_preamble_", i) + "\n\n"), std::string::npos) << "notice " << i;
    }
    EXPECT_NE(text.find("This product uses of the following libraries:\n\n"), std::string::npos);
    int libraries = 0;
    for (; !entry("ztabout_project_copyright_", libraries).empty(); ++libraries) {
        const std::string name = entry("ztabout_project_name_", libraries);
        // The expected line goes through the same notice conversion as the window's, so an entry
        // written with &copy; is compared with the sign in its place.
        const std::string line = about_notice_text(entry("ztabout_project_copyright_", libraries)) + " " +
                                 entry("ztabout_project_license_", libraries) + "\n\n";
        EXPECT_NE(text.find("    " + name + " (" + entry("ztabout_project_url_", libraries) + ")\n" + line),
                  std::string::npos)
            << name;
        EXPECT_EQ(text.find("&copy;"), std::string::npos);
    }
    // The libraries this build links.
    for (const char* linked : {"OpenSSL", "GLib", "GTK", "gtkmm", "GStreamer", "libyuv", "libxml2", "libcurl",
                               "cJSON", "libva"})
        EXPECT_NE(text.find("    " + std::string(linked)), std::string::npos) << linked;
    // A lower bound, so adding a library to the bundle does not break the case.
    EXPECT_GE(libraries, 13);

    const auto expanders = sections(*window);
    // The agreement is section 0, so licence i is section i + 1; at least one of each is required.
    ASSERT_GE(expanders.size(), 2u);
    EXPECT_EQ(expanders[0]->get_label(), "End User License Agreement");
    size_t licences = 0;
    while (!entry("ztabout_license_title_", int(licences)).empty()) {
        // Stops the case before the index below runs past the end when the bundle has more titles
        // than the window has sections.
        ASSERT_LT(licences + 1, expanders.size());
        EXPECT_EQ(expanders[licences + 1]->get_label(), entry("ztabout_license_title_", int(licences)));
        ++licences;
    }
    // Exact, unlike the library count: adding or removing a licence text in the bundle means
    // changing this number.
    EXPECT_EQ(licences, 6u);
    // With six licences there are seven sections, so nothing but the agreement and the licences
    // may be collapsible.
    EXPECT_EQ(expanders.size(), licences + 1);
}

// Under LANGUAGE=de with the German catalogue as shipped: the window's own
// texts in German; the libraries' names, notices and licences and the
// licence sections as they are written.
TEST_F(AboutWindowTest, UnderLanguageDeItsOwnTextsAreGerman)
{
    // GLib returns an allocated string, or null on failure; it is freed once the path holds its
    // own copy.
    gchar* made = g_dir_make_tmp("velmora-about-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    const std::filesystem::path folder(made);
    g_free(made);
    // gettext looks for folder/language/LC_MESSAGES/domain.mo, so both the directory names and the
    // file name velmorax.mo are fixed.
    std::filesystem::create_directories(folder / "de/LC_MESSAGES");
    int status = -1;
    std::string errors;
    // Compiles the catalogue from the source tree. msgfmt is looked up in PATH; if it cannot be
    // started glibmm throws, and if it fails its error output is shown by the assertion below.
    Glib::spawn_sync("",
                     std::vector<std::string>{"msgfmt", "--output-file=" + (folder / "de/LC_MESSAGES/velmorax.mo").string(),
                                              std::string(VELMORA_SOURCE_DIR) + "/app/shell/po/de.po"},
                     Glib::SPAWN_SEARCH_PATH, {}, nullptr, &errors, &status);
    ASSERT_EQ(status, 0) << errors;
    // Under the locale "C" gettext does not read LANGUAGE.
    g_setenv("LC_ALL", "C.UTF-8", TRUE);
    // Both variables must be set before setlocale, which takes the locale from the environment,
    // and before the window is built, when its texts are looked up.
    g_setenv("LANGUAGE", "de", TRUE);
    // Null means the system lacks the C.UTF-8 locale; without it the lookup would stay English.
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr);
    bindtextdomain("velmorax", folder.c_str());
    // Makes gettext return UTF-8 whatever the locale's own encoding, so the bytes match the
    // literals below.
    bind_textdomain_codeset("velmorax", "UTF-8");

    const auto window = build();
    ASSERT_TRUE(window);
    const std::string text = text_of(*window);
    // The window's texts are already built and the catalogue loaded, so the files are no longer
    // needed.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(window->get_title(), "\u00dcber");
    for (const char* german :
         {"Velmora spiegelt Bildschirm und Ton eines Rechners auf andere Rechner im selben lokalen Netz.",
          "Velmora baut auf freier Software auf.", "Version: 7.0\n",
          "Dieses Produkt verwendet die folgenden Bibliotheken:\n\n"})
        EXPECT_NE(text.find(german), std::string::npos) << german << " in\n" << text;
    GResource* bundle = html_get_resource();
    for (int i = 0; i < 2; ++i) {
        const std::string english = read_resource_text(bundle, about_entry_path("ztabout_preamble_", i));
        // An empty string is found at position 0 of any text, so the check below would fail with a
        // misleading message.
        ASSERT_FALSE(english.empty());
        EXPECT_EQ(text.find(english), std::string::npos) << "notice " << i << " stayed English";
    }
    EXPECT_EQ(text.find("This product uses"), std::string::npos);
    const std::string library = about_notice_text(read_resource_text(bundle, about_entry_path("ztabout_project_copyright_", 0)));
    EXPECT_NE(text.find("    OpenSSL"), std::string::npos);
    EXPECT_NE(text.find(library), std::string::npos) << "a library's notice as written";
    const auto expanders = sections(*window);
    ASSERT_FALSE(expanders.empty());
    EXPECT_EQ(expanders[0]->get_label(), "End User License Agreement") << "the licence stays as it is written";
}

TEST_F(AboutWindowTest, EntriesReadAsTheirRulesSay)
{
    const auto window = build();
    ASSERT_TRUE(window);
    using Entries = std::map<std::string, std::string>;
    // Makes a stand-alone reader from a map. The inner function keeps its own copy of the entries,
    // so it stays valid inside the window after the loop has moved on.
    const auto from = [](Entries entries) {
        return [entries](const std::string& stem, int i) {
            // A negative index means an entry without a number: "ztabout_eula" with -1 is looked
            // up as it is, "ztabout_license_title_" with 0 as "ztabout_license_title_0".
            const auto found = entries.find(stem + (i < 0 ? "" : std::to_string(i)));
            // A key not in the map reads as an empty string, the same as an entry missing from the
            // bundle.
            return found == entries.end() ? std::string() : found->second;
        };
    };
    const struct {
        const char* name;
        Entries entries;
        std::vector<std::string> shown;
        // Searched for in the whole text, the window's own sentences included: with "C" here, no
        // capital C may appear anywhere. A new fixed text in the window can therefore fail a case.
        std::vector<std::string> absent;
        // Counts the agreement too, if there is one. Without it, T0 has its text and T1 has none,
        // so the list ends at one section and T2 is not reached.
        size_t sections;
    } cases[] = {
        {"&copy; becomes the sign, (c) stays",
         {{"ztabout_project_name_0", "A"}, {"ztabout_project_url_0", "https://a"},
          {"ztabout_project_copyright_0", "&copy; 2020 A &copy;"}, {"ztabout_project_license_0", "MIT"},
          {"ztabout_project_name_1", "B"}, {"ztabout_project_url_1", "https://b"},
          {"ztabout_project_copyright_1", "(c) B"}, {"ztabout_project_license_1", "BSD"}},
         {"    A (https://a)\n\u00a9 2020 A \u00a9 MIT\n\n", "    B (https://b)\n(c) B BSD\n\n"},
         {"&copy;"},
         0},
        {"a name without address, and a notice without name",
         {{"ztabout_project_name_0", "A"}, {"ztabout_project_copyright_0", "N0"}, {"ztabout_project_license_0", "L0"},
          {"ztabout_project_copyright_1", "N1"}, {"ztabout_project_license_1", "L1"}},
         {"libraries:\n\n    AN0 L0\n\nN1 L1\n\n"},
         {" ("},
         0},
        {"a missing notice ends the list, its name already shown",
         {{"ztabout_project_name_0", "A"}, {"ztabout_project_copyright_0", "N0"}, {"ztabout_project_name_1", "B"},
          {"ztabout_project_name_2", "C"}, {"ztabout_project_copyright_2", "N2"}},
         {"    AN0 \n\n    B\n"},
         {"C", "N2"},
         0},
        {"a missing attribution ends the attributions",
         {{"ztabout_preamble_0", "P0"}, {"ztabout_preamble_2", "P2"}},
         {"P0\n\n"},
         {"P2"},
         0},
        {"no agreement: the licence sections still follow, up to a missing text",
         {{"ztabout_license_title_0", "T0"}, {"ztabout_license_subject_0", "S0"}, {"ztabout_license_title_1", "T1"},
          {"ztabout_license_title_2", "T2"}, {"ztabout_license_subject_2", "S2"}},
         {},
         {},
         1},
        {"the agreement and one licence",
         {{"ztabout_eula", "E"}, {"ztabout_license_title_0", "T0"}, {"ztabout_license_subject_0", "S0"}},
         {},
         {},
         2},
    };
    for (const auto& c : cases) {
        // Has to come before the fill, which reads its entries through this function.
        window->read_entry = from(c.entries);
        window->fill_text(theme_dark, 800, 480);
        const std::string text = text_of(*window);
        for (const std::string& piece : c.shown)
            EXPECT_NE(text.find(piece), std::string::npos) << c.name << ": " << piece << " in\n" << text;
        for (const std::string& piece : c.absent)
            EXPECT_EQ(text.find(piece), std::string::npos) << c.name << ": " << piece;
        EXPECT_EQ(sections(*window).size(), c.sections) << c.name;
    }
}

TEST_F(AboutWindowTest, ALadderStepRebuildsWithSectionsCollapsedWithinAStepNothing)
{
    const auto window = build();
    ASSERT_TRUE(window);
    // The steps at index 1 to 3 are read below.
    ASSERT_GE(window->scaler.ladder.size(), 5u) << "the 1280x800 screen's ladder";
    // The window opens at the second step, and its layout size is already that before it is shown.
    const AppSize opening = window->scaler.ladder[1];
    EXPECT_EQ(window->layout_size, opening);
    window->show();
    // A resize is only a request that takes effect while the main loop runs, hence the wait. Only
    // the width is awaited; false means the deadline passed.
    const auto resize_to = [&](uint32_t width, uint32_t height) {
        window->resize(int(width), int(height));
        return wait_until([&] { return window->get_allocated_width() == int(width); });
    };
    ASSERT_TRUE(wait_until([&] { return window->get_allocated_width() == int(opening.width); }))
        << "the window shown at " << opening.width << "x" << opening.height;

    // Well inside the third step (the sections ask for a little more than
    // a step's own width).
    const AppSize third = window->scaler.ladder[2];
    ASSERT_TRUE(resize_to(third.width + 40, third.height + 24)) << "the resize into the third step";
    // The layout takes the step's size, not the window's, which is 40 wider and 24 taller.
    EXPECT_EQ(window->layout_size, third);
    // Holding a reference keeps this buffer alive, so a new one cannot get the same address, and
    // comparing the pointers really tells whether the text was rebuilt.
    auto built = buffer_of(*window);
    sections(*window).front()->set_expanded(true);
    // Six by four pixels more is a real resize that still stays below the fourth step.
    ASSERT_TRUE(resize_to(third.width + 46, third.height + 28))
        << "the resize inside the step; at " << window->get_allocated_width() << "x" << window->get_allocated_height();
    EXPECT_EQ(buffer_of(*window), built);
    EXPECT_TRUE(sections(*window).front()->get_expanded()) << "kept open within the step";

    const AppSize fourth = window->scaler.ladder[3];
    ASSERT_TRUE(resize_to(fourth.width + 40, fourth.height + 24)) << "the resize into the fourth step";
    // Crossing into the next step replaces the buffer, and with it the section that was opened
    // above.
    EXPECT_NE(buffer_of(*window), built);
    EXPECT_EQ(window->layout_size, fourth);
    for (Gtk::Expander* expander : sections(*window))
        EXPECT_FALSE(expander->get_expanded()) << expander->get_label();

    // A theme change rebuilds at the same size, collapsed again.
    sections(*window).front()->set_expanded(true);
    // Takes the current buffer as the new reference; the one held so far was already replaced by
    // the fourth step.
    built = buffer_of(*window);
    window->on_theme_changed(theme_dark);
    EXPECT_NE(buffer_of(*window), built);
    EXPECT_EQ(window->layout_size, fourth);
    EXPECT_FALSE(sections(*window).front()->get_expanded());
}

}  // namespace
