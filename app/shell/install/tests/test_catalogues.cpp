// The message catalogues of the text domain "velmorax": each passes msgfmt's
// checks and translates every text that the sources and the interface
// definitions show, as the template drawn from them at test time lists them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "command.h"

using install_test::read_file;
using install_test::run;
using install_test::TempFolder;

namespace {

const std::string po_folder = std::string(VELMORA_SOURCE_DIR) + "/app/shell/po";

// The catalogues the program ships, named as gettext looks them up.
const std::vector<std::string> languages = {"de", "en",    "es", "es_US", "fr", "hy", "it",
                                            "ja", "ko",    "pl", "pt_BR", "ru", "tr", "zh_CN"};

// The message names (msgid) of a catalogue or template printed unwrapped.
std::set<std::string> message_names(const std::string& text)
{
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("msgid \"", 0) == 0 && line != "msgid \"\"")
            names.insert(line.substr(6));
    return names;
}

std::string listed(const std::set<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += "  " + name + "\n";
    return text;
}

// The template as the sources draw it now, once per test program.
class Catalogues : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TempFolder;
        const std::string pot = folder_->path() + "/velmorax.pot";
        drawn_ = new install_test::Result(run({"sh", po_folder + "/redraw-template.sh", pot}));
        template_names_ = new std::set<std::string>(message_names(
            run({"msgattrib", "--no-wrap", pot}).out));
    }
    static void TearDownTestSuite()
    {
        delete template_names_;
        delete drawn_;
        delete folder_;
    }

    static std::string fresh_template() { return folder_->path() + "/velmorax.pot"; }

    static TempFolder* folder_;
    static install_test::Result* drawn_;
    static std::set<std::string>* template_names_;
};

TempFolder* Catalogues::folder_ = nullptr;
install_test::Result* Catalogues::drawn_ = nullptr;
std::set<std::string>* Catalogues::template_names_ = nullptr;

TEST_F(Catalogues, TemplateDrawnFromSourcesHoldsTheirTexts)
{
    ASSERT_EQ(drawn_->status, 0) << drawn_->what();
    // Texts from the C++ sources (through dgettext and through the helper
    // that wraps it) and from the interface definitions.
    for (const char* name : {"\"Showing a shared screen\"", "\"Initializing\"", "\"Cancel\"",
                             "\"Choose the channel\"", "\"Video window always on top\""})
        EXPECT_TRUE(template_names_->count(name)) << name << " not drawn";
    // Texts the settings dialog keeps in tables and translates where it
    // shows them, and the avatar chooser's filter.
    for (const char* name : {"\"Adaptive bitrate\"", "\"Unchanged constant bitrate\"", "\"No sources\"",
                             "\"Not available\"", "\"Enable or disable capture pointer during streaming\"",
                             "\"no buffering, without synchronization\"", "\"Pictures\""})
        EXPECT_TRUE(template_names_->count(name)) << name << " not drawn";
    // The about window's own lines, and its attribution notices as the
    // bundle writes them.
    for (const char* name : {"\"Version\"", "\"This product uses of the following libraries:\""})
        EXPECT_TRUE(template_names_->count(name)) << name << " not drawn";
    for (int i = 0; i < 2; ++i) {
        const std::string notice =
            read_file(std::string(VELMORA_SOURCE_DIR) + "/app/shell/html/ztabout_preamble_" + std::to_string(i) + ".txt");
        ASSERT_FALSE(notice.empty()) << "notice " << i;
        EXPECT_TRUE(template_names_->count("\"" + notice + "\"")) << "notice " << i << " not drawn";
    }
}

// The drawing rules on a small tree of their own: every way the program
// hands a text to gettext is drawn, texts of tests and plain strings are not.
TEST(TemplateDrawing, FindsEveryWayTheCodeTranslates)
{
    TempFolder root;
    const std::string& r = root.path();
    ASSERT_EQ(run({"mkdir", "-p", r + "/app/shell/po", r + "/app/shell/ui", r + "/app/shell/html", r + "/app/part/tests"})
                  .status,
              0);
    ASSERT_EQ(run({"cp", po_folder + "/redraw-template.sh", r + "/app/shell/po/"}).status, 0);
    auto write = [&](const std::string& file, const std::string& text) {
        std::ofstream(r + "/" + file) << text;
    };
    write("app/part/words.cpp",
          "void f() {\n"
          "  dgettext(\"velmorax\", \"through dgettext\");\n"
          "  dgettext(text_domain, \"through a named domain\");\n"
          "  translated(\"through translated\");\n"
          "  tr(\"through tr\");\n"
          "  _(\"through underscore\");\n"
          "  static const char* table[] = {N_(\"marked in a table\")};\n"
          "  user_message(\"prefix key\", \"postfix key\", \"fallback\", name, source);\n"
          "  puts(\"not for the user\");\n"
          "}\n");
    write("app/part/words.h", "inline const char* g() { return _(\"from a header\"); }\n");
    write("app/part/tests/test_words.cpp", "void t() { _(\"a test's own text\"); }\n");
    // The about window's notices are the bundle's entries, one line each;
    // its other entries are not the catalogue's.
    write("app/shell/html/ztabout_preamble_0.txt", "a \"quoted\" notice of the bundle");
    write("app/shell/html/ztabout_project_name_0.txt", "a library's name");
    write("app/shell/ui/window.ui",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<interface>\n"
          "  <object class=\"GtkLabel\"><property name=\"label\" translatable=\"yes\">a label</property>"
          "<property name=\"name\">an id</property></object>\n</interface>\n");

    const std::string pot = r + "/drawn.pot";
    const auto drawn = run({"sh", r + "/app/shell/po/redraw-template.sh", pot});
    ASSERT_EQ(drawn.status, 0) << drawn.what();
    const auto names = message_names(run({"msgattrib", "--no-wrap", pot}).out);
    const std::set<std::string> expected = {
        "\"through dgettext\"", "\"through a named domain\"", "\"through translated\"", "\"through tr\"",
        "\"through underscore\"", "\"marked in a table\"", "\"prefix key\"",     "\"postfix key\"",
        "\"from a header\"",     "\"a label\"",       "\"a \\\"quoted\\\" notice of the bundle\""};
    EXPECT_EQ(names, expected);
    EXPECT_NE(read_file(pot).find("charset=UTF-8"), std::string::npos);
}

// A text that reaches the screen some other way than written inside a
// keyword (through a helper, a constant, a table) is no entry of the
// template, and stays English in every language.
TEST_F(Catalogues, EveryTextThatReachesTheScreenIsDrawn)
{
    ASSERT_EQ(drawn_->status, 0) << drawn_->what();
    const auto unmarked =
        run({"/usr/bin/python3", po_folder + "/unmarked-texts.py", fresh_template(), VELMORA_SOURCE_DIR});
    EXPECT_EQ(unmarked.status, 0) << unmarked.what()
                                  << "Mark each text with N_() where it is written, then redraw the template and "
                                     "merge it (app/shell/po/redraw-template.sh) and translate the new entries.";
    EXPECT_EQ(unmarked.out, "");
}

// The ways a text travels to the screen, on a small tree of their own: each
// unmarked one is found with the line that writes it, each marked one and
// each text that never reaches the screen is not.
TEST(UnmarkedTexts, FollowsTextsThroughHelpersNamesAndTables)
{
    TempFolder root;
    const std::string& r = root.path();
    ASSERT_EQ(run({"mkdir", "-p", r + "/app/shell/po", r + "/app/part/tests"}).status, 0);
    ASSERT_EQ(run({"cp", po_folder + "/redraw-template.sh", po_folder + "/unmarked-texts.py", r + "/app/shell/po/"})
                  .status,
              0);
    std::ofstream(r + "/app/part/part.h") << "struct Row {\n"
                                             "    const char* id;\n"
                                             "    const char* label;\n"
                                             "    int value = 0;\n"
                                             "    void reset();\n"
                                             "};\n";
    std::ofstream(r + "/app/part/part.cpp")
        << "#include \"part.h\"\n"
           "namespace {\n"
           "constexpr char box_text[] = \"a constant shown as it is\";\n"
           "constexpr char marked_box_text[] = N_(\"a constant marked and translated\");\n"
           "const char* const words[] = {\"a word of a table\", N_(\"a marked word of a table\")};\n"
           "const Row rows[] = {{\"first\", \"a row's label\", 1}, {\"second\", N_(\"a marked row's label\"), 2}};\n"
           "Glib::ustring add_reason(const char* what) { return translated(what) + \". \" + translated(\"at once\"); }\n"
           "Glib::ustring twice(const char* what) { return add_reason(what); }\n"
           "void put(Gtk::Label* label, const char* text) { label->set_text(text); }\n"
           "}\n"
           "void show_all(Gtk::Label* label, int i, bool up)\n"
           "{\n"
           "    label->set_text(add_reason(\"through a helper\"));\n"
           "    label->set_text(twice(\"through a helper's helper\"));\n"
           "    label->set_text(add_reason(N_(\"through a helper, marked\")));\n"
           "    gtk_window_set_title(window, box_text);\n"
           "    label->set_text(translated(marked_box_text));\n"
           "    put(label, \"handed to a widget\");\n"
           "    put(label, \"0 %\");\n"
           "    label->set_text(translated(words[i]));\n"
           "    for (const Row& row : rows)\n"
           "        label->set_tooltip_text(translated(row.label));\n"
           "    const char* state = \"a state\";\n"
           "    if (up)\n"
           "        state = N_(\"a marked state\");\n"
           "    label->set_text(translated(state));\n"
           "    label->set_text(Glib::ustring(translated(\"drawn\")) + \" (esc)\");\n"
           "    label->set_name(\"an id, never shown\");\n"
           "    look_up(\"a widget's id\");\n"
           "}\n";
    std::ofstream(r + "/app/part/tests/test_part.cpp") << "void t(Gtk::Label* l) { l->set_text(\"a test's own\"); }\n";

    const std::string pot = r + "/drawn.pot";
    const auto drawn = run({"sh", r + "/app/shell/po/redraw-template.sh", pot});
    ASSERT_EQ(drawn.status, 0) << drawn.what();
    const auto found = run({"/usr/bin/python3", r + "/app/shell/po/unmarked-texts.py", pot, r});
    EXPECT_EQ(found.status, 1) << found.what();
    EXPECT_EQ(found.out,
              "app/part/part.cpp:3: shown untranslated: a constant shown as it is\n"
              "app/part/part.cpp:5: not in the template: a word of a table\n"
              "app/part/part.cpp:6: not in the template: a row's label\n"
              "app/part/part.cpp:13: not in the template: through a helper\n"
              "app/part/part.cpp:14: not in the template: through a helper's helper\n"
              "app/part/part.cpp:18: shown untranslated: handed to a widget\n"
              "app/part/part.cpp:23: not in the template: a state\n")
        << found.err;

    // Nothing to tell once every one of them is drawn.
    std::ofstream(pot, std::ios::app) << "\nmsgid \"a constant shown as it is\"\nmsgstr \"\"\n";
    for (const char* text : {"a word of a table", "a row's label", "through a helper", "through a helper's helper",
                             "a state"})
        std::ofstream(pot, std::ios::app) << "\nmsgid \"" << text << "\"\nmsgstr \"\"\n";
    const auto none_left = run({"/usr/bin/python3", r + "/app/shell/po/unmarked-texts.py", pot, r});
    EXPECT_EQ(none_left.out,
              "app/part/part.cpp:3: shown untranslated: a constant shown as it is\n"
              "app/part/part.cpp:18: shown untranslated: handed to a widget\n")
        << "a text shown without gettext is a fault whatever the template holds";
    EXPECT_EQ(none_left.status, 1);
}

class EveryCatalogue : public Catalogues, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryCatalogue, PassesTheChecksAndTranslatesEveryTextOfTheSources)
{
    ASSERT_EQ(drawn_->status, 0) << drawn_->what();
    const std::string po = po_folder + "/" + GetParam() + ".po";
    const auto checked = run({"msgfmt", "--check", "--output-file=/dev/null", po});
    EXPECT_EQ(checked.status, 0) << checked.what();
    EXPECT_NE(read_file(po).find("\"Language: " + GetParam() + "\\n\""), std::string::npos)
        << po << " does not name its language";

    // Merged with the fresh template, a text the catalogue lacks (or holds
    // untranslated or fuzzy) comes out untranslated.
    const auto untranslated = run({"bash", "-c",
                                   "set -o pipefail; msgmerge --quiet --no-fuzzy-matching --output-file=- \"$1\" \"$2\" | "
                                   "msgattrib --clear-fuzzy --empty | "
                                   "msgattrib --untranslated --no-obsolete --no-wrap",
                                   "bash", po, fresh_template()});
    ASSERT_EQ(untranslated.status, 0) << untranslated.what();
    const auto missing = message_names(untranslated.out);
    EXPECT_TRUE(missing.empty()) << GetParam() << ".po has no translation for:\n"
                                 << listed(missing)
                                 << "Redraw the template and merge it (app/shell/po/redraw-template.sh), "
                                    "then translate these entries.";
}

INSTANTIATE_TEST_SUITE_P(Languages, EveryCatalogue, ::testing::ValuesIn(languages),
                         [](const auto& info) { return info.param; });

}  // namespace
