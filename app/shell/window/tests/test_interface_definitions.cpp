// The builder documents the window classes are built from: each parses into
// exactly one top-level window with its properties, holds every widget its
// class looks up (with the class the look-up casts to), and gives response
// ids only to the dialogs' action buttons that end a modal run.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gtkmm/builder.h>
#include <gtkmm/main.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "resources/resources.h"

namespace {

// Window properties a definition sets beyond the common three (can-focus
// false, position and gravity centre); -1 sizes are GTK's default.
struct WindowProperties {
    // The defaults here are those of a GtkWindow that sets nothing, so a table entry names only
    // what its document changes.
    bool resizable = true;
    bool modal = false;
    // gtk_window_get_default_size reports -1 for a side that was never set, so an entry with only
    // a width, such as p2m_dialog with 240, also checks that the height is left unset.
    int default_width = -1;
    int default_height = -1;
    // Checked both ways: true expects the DIALOG type hint, false expects NORMAL and not just
    // anything else.
    bool dialog_hint = false;
};

// Widget ids by widget class, ids separated by blanks.
struct WidgetGroup {
    // The exact GTK class name; a subclass does not pass for its parent, so a GtkCheckButton
    // listed under GtkButton would fail.
    const char* widget_class;
    const char* ids;
};

// A button that ends a modal run and the response it gives. A dialog's button without an entry is
// expected to have no response id at all.
struct Response {
    const char* button;
    int response;
};

// What one document must hold. The id serves three times: as the name the document is read by, as
// the id of its top-level window and, with .ui added, as its file name in the bundle.
struct Definition {
    const char* id;
    const char* widget_class;
    // Compared as text with the document's requires element, so 3.20 and 3.2 would differ.
    const char* gtk_version;
    WindowProperties properties;
    // The widgets that must be there. Others may be present without a failure, unlike the
    // responses, which have to match completely.
    std::vector<WidgetGroup> widgets;
    std::vector<Response> responses;
};

// Splits at any run of whitespace; "message_label progress_label" gives two ids and an empty
// string gives none. Long lists in the table are adjacent literals the compiler joins, so each
// piece but the last must end in a blank, or two ids fuse into one that no document has.
std::vector<std::string> split_ids(const char* ids)
{
    std::istringstream in(ids);
    std::vector<std::string> out;
    for (std::string id; in >> id;)
        out.push_back(id);
    return out;
}

const WindowProperties kFixed{.resizable = false};
const WindowProperties kFixedModalDialog{.resizable = false, .modal = true, .dialog_hint = true};

// Adding or removing a window means changing both this table and the bundle, since the last bundle
// case compares the two name for name. The order of entries does not matter, but the first one is
// also read on its own there.
const std::vector<Definition> kDefinitions = {
    {"about_window", "GtkWindow", "3.20", {.default_width = 320, .default_height = 240},
     {{"GtkTextView", "about_text_view"}}, {}},
    {"bcsh_window", "GtkWindow", "3.24", kFixed,
     {{"GtkImage", "brightness_image contrast_image saturation_image hue_image"},
      {"GtkScale", "brightness_scale contrast_scale saturation_scale hue_scale"},
      {"GtkLabel", "brightness_label contrast_label saturation_label hue_label"},
      {"GtkSeparator", "main_saparator"},
      {"GtkButton", "reset_button"}},
     {}},
    {"channels_dialog", "GtkDialog", "3.20",
     {.resizable = false, .default_width = 280, .dialog_hint = true},
     {{"GtkComboBoxText", "channels_combobox"}, {"GtkImage", "channels_image"}, {"GtkButton", "connect_button"}},
     {{"connect_button", GTK_RESPONSE_OK}}},
    {"eula_window", "GtkWindow", "3.20", {.default_width = 320, .default_height = 240},
     {{"GtkTextView", "eula_text_view"}, {"GtkButton", "ok_button"}}, {}},
    {"evaluatedetails_dialog", "GtkDialog", "3.24", kFixedModalDialog,
     {{"GtkImage", "icon_image"},
      {"GtkLabel", "title_label"},
      {"GtkSeparator", "codecs_separator"},
      {"GtkComboBoxText", "codecs_combobox"},
      {"GtkScrolledWindow", "details_scrolledwindow"},
      {"GtkTreeView", "details_treeview"},
      {"GtkButton", "ok_button"}},
     {}},
    {"evaluate_dialog", "GtkDialog", "3.20", kFixedModalDialog,
     {{"GtkLabel", "message_label progress_label"},
      {"GtkProgressBar", "evaluate_progress"},
      {"GtkButton", "action_button details_button reset_button"},
      {"GtkImage", "icon_image"},
      {"GtkSeparator", "up_separator down_separator"}},
     {}},
    {"front_window", "GtkApplicationWindow", "3.20", {.default_width = 640, .default_height = 480},
     {{"GtkOverlay", "splash_overlay top_overlay down_overlay"},
      {"GtkBox", "splash_box cover_box main_box discovery_box"},
      {"GtkGrid", "side_grid"},
      {"GtkFlowBox", "users_box"},
      {"GtkViewport", "users_viewport"},
      {"GtkSeparator", "menu_separator top_separator bottom_separator"},
      {"GtkLabel", "discovery_status viewer_label menu_right_label"},
      {"GtkImage", "splash_image logo_image discovery_image menu_image switch_image p2m_image incoming_image "
                   "instruction_image settings_image evaluate_image update_image about_image"},
      {"GtkButton", "menu_button switch_button p2m_button incoming_button instruction_button settings_button "
                    "evaluate_button update_button about_button switch_right_button p2m_right_button "
                    "incoming_right_button instruction_right_button settings_right_button "
                    "evaluate_right_button update_right_button about_right_button"}},
     {}},
    {"instruction_window", "GtkWindow", "3.20", {.default_width = 320, .default_height = 240},
     {{"GtkTextView", "instruction_text_view"}}, {}},
    {"message_dialog", "GtkDialog", "3.20", kFixedModalDialog,
     {{"GtkLabel", "message_label"}, {"GtkButton", "positive_button negative_button"}, {"GtkImage", "icon_image"}},
     {{"positive_button", GTK_RESPONSE_OK}, {"negative_button", GTK_RESPONSE_CANCEL}}},
    {"p2m_dialog", "GtkDialog", "3.20",
     {.resizable = false, .modal = true, .default_width = 240, .dialog_hint = true},
     {{"GtkComboBoxText", "channels_combobox"},
      {"GtkLabel", "description_label p2m_channels_label"},
      {"GtkImage", "p2m_image"},
      {"GtkSeparator", "main_separator"},
      {"GtkButton", "start_button"}},
     {{"start_button", GTK_RESPONSE_OK}}},
    {"settings_dialog", "GtkDialog", "3.20",
     {.resizable = false, .modal = true, .default_width = 260, .default_height = 200, .dialog_hint = true},
     {{"GtkStack", "main_stack"},
      {"GtkGrid", "general_grid streamer_grid viewer_grid"},
      {"GtkBox", "capture_box appearance_box audio_source_box video_resolution_box bitrate_policy_box "
                 "playback_method_box video_decoder_box video_window_box"},
      {"GtkButton", "ok_button cancel_button default_button capture_help_button audio_help_button "
                    "video_help_button encoder_help_button bitrate_help_button playback_help_button "
                    "decoder_help_button window_help_button"},
      {"GtkImage", "avatar_image capture_help_image audio_help_image video_help_image encoder_help_image "
                   "bitrate_help_image playback_help_image decoder_help_image window_help_image"},
      {"GtkLabel", "avatar_label username_label velname_label appearance_label audio_source_label "
                   "video_source_label video_encoder_label bitrate_policy_label playback_method_label "
                   "video_decoder_label"},
      {"GtkComboBoxText", "theme_combobox audio_source_combobox video_source_combobox video_encoder_combobox "
                          "bitrate_policy_combobox playback_method_combobox video_decoder_combobox"},
      {"GtkCheckButton", "capture_mouse_checkbutton audio_disable_checkbutton video_ontop_checkbox"},
      {"GtkEventBox", "velname_event_box avatar_event_box"},
      {"GtkSeparator", "general1_separator general2_separator general3_separator streamer1_separator "
                       "streamer2_separator streamer3_separator viewer1_separator viewer2_separator"}},
     {{"ok_button", GTK_RESPONSE_OK}, {"cancel_button", GTK_RESPONSE_CANCEL}}},
    {"statistic_window", "GtkWindow", "3.20", kFixed,
     {{"GtkGrid", "main_grid"},
      {"GtkComboBoxText", "channel_combobox"},
      {"GtkImage", "icon_image"},
      {"GtkLabel", "source_field_label resolution_field_label encryption_field_label bitrate_field_label "
                   "connected_field_label source_value_label resolution_value_label encryption_value_label "
                   "bitrate_value_label connected_value_label"},
      {"GtkSeparator", "info1_separator info2_separator"},
      {"GtkButton", "disconnect_button"}},
     {}},
    {"textinput_dialog", "GtkDialog", "3.20",
     {.resizable = false, .default_width = 320, .default_height = 120, .dialog_hint = true},
     {{"GtkImage", "top_image"},
      {"GtkLabel", "details_label"},
      {"GtkEntry", "textinput_entry"},
      {"GtkButton", "aux_button ok_button cancel_button"},
      {"GtkSeparator", "text_separator"}},
     {{"cancel_button", GTK_RESPONSE_CANCEL}}},
    {"total_window", "GtkWindow", "3.20", kFixed,
     {{"GtkLabel", "resolution_field_label encryption_field_label bitrate_field_label time_field_label "
                   "connected_field_label resolution_value_label encryption_value_label bitrate_value_label "
                   "time_value_label connected_value_label hd_p2m_label"},
      {"GtkComboBoxText", "channel_combobox"},
      {"GtkButton", "info_button disconnect_button disconnectall_button stop_button"},
      {"GtkImage", "flow_image"},
      {"GtkSeparator", "main_separator"}},
     {}},
    {"update_dialog", "GtkDialog", "3.20", kFixedModalDialog,
     {{"GtkLabel", "message_label"},
      {"GtkProgressBar", "download_progress"},
      {"GtkButton", "update_button cancel_button"},
      {"GtkImage", "icon_image"}},
     {}},
    {"video_window", "GtkWindow", "3.20", {.default_width = 640, .default_height = 480},
     {{"GtkOverlay", "main_overlay logo_overlay"},
      {"GtkDrawingArea", "video_view"},
      {"GtkBox", "top_bar down_bar screen_box aspect_box zoom_box bcsh_box next_box peer_box logo_box back_box"},
      {"GtkButton", "screen_button aspect_button zoom_button bcsh_button next_button peer_button"},
      {"GtkImage", "screen_image aspect_image zoom_image bcsh_image next_image peer_image avatar_image "
                   "connect_image logo_image"},
      {"GtkLabel", "user_name_label source_label resolution_label encryption_label bitrate_label connected_label "
                   "under_name_label connect_status"}},
     {}},
};

// One GTK per process; the suite's X server is the display.
bool gtk_ready()
{
    // The static's initialiser runs once per process and keeps its answer, so a failed start is
    // not tried again by later cases. gtk_init_check returns false without a display, where
    // gtk_init would end the process.
    static const bool ready = [] {
        if (!gtk_init_check(nullptr, nullptr))
            return false;
        // Sets up gtkmm's wrapping of GTK types, which Gtk::Builder relies on. Being static, it
        // outlives every case, and it is made only once GTK has started.
        static Gtk::Main kit(nullptr, nullptr);
        return true;
    }();
    return ready;
}

// A document built, its top-level window destroyed when the case ends (GTK
// keeps top-level windows alive by itself).
class Built {
public:
    // create_from_string throws a Glib::Error on text it cannot build. The destructor does not run
    // then, as the object was never finished.
    explicit Built(const std::string& text) : builder_(Gtk::Builder::create_from_string(text)) {}
    ~Built()
    {
        // Only windows without a parent are destroyed; their children go with them. The builder
        // keeps its own reference to each object until builder_ is released after this body, so
        // the pointers in the list stay valid while the windows are taken down.
        for (GObject* object : objects())
            if (GTK_IS_WINDOW(object) && !gtk_widget_get_parent(GTK_WIDGET(object)))
                gtk_widget_destroy(GTK_WIDGET(object));
    }
    // A copy would share the builder and destroy the same windows a second time.
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;

    // Returns a borrowed pointer, null for an id the document does not have. It must not be used
    // after this Built is gone.
    GObject* object(const std::string& id) const { return gtk_builder_get_object(builder_->gobj(), id.c_str()); }

    // The objects come in no promised order, so callers search or count them and do not rely on
    // positions.
    std::vector<GObject*> objects() const
    {
        GSList* list = gtk_builder_get_objects(builder_->gobj());
        std::vector<GObject*> out;
        for (GSList* item = list; item; item = item->next)
            out.push_back(G_OBJECT(item->data));
        // Only the list belongs to the caller; the objects in it carry no extra reference and are
        // not released here.
        g_slist_free(list);
        return out;
    }

private:
    Glib::RefPtr<Gtk::Builder> builder_;
};

// The GTK class of a built object: gtkmm's builder makes each object of a
// type of its own derived from the GTK class ("gtkmm__GtkButton").
std::string widget_class(GObject* object)
{
    // Steps up one level only for gtkmm's own types: gtkmm__GtkButton becomes GtkButton, while a
    // plain GTK type keeps its name.
    GType type = G_OBJECT_TYPE(object);
    if (g_str_has_prefix(g_type_name(type), "gtkmm__"))
        type = g_type_parent(type);
    return g_type_name(type);
}

std::string id_of(GObject* object)
{
    // Objects that are not buildable or have no name give an empty string, since a std::string
    // cannot be made from a null pointer.
    const char* name = GTK_IS_BUILDABLE(object) ? gtk_buildable_get_name(GTK_BUILDABLE(object)) : nullptr;
    return name ? name : "";
}

// Each case walks the whole table in one process: GTK starts once.
class InterfaceDefinitions : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the case's body from running, so the bodies can build
        // widgets without asking again. The ?: operator is a GNU extension that takes its left
        // side unless that is null.
        ASSERT_TRUE(gtk_ready()) << "no display to build windows on (DISPLAY=" << (g_getenv("DISPLAY") ?: "") << ")";
    }

    static std::string text_of(const std::string& id)
    {
        std::string text = read_interface_definition(id);
        // Reported with EXPECT because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The empty text still goes back to the caller.
        EXPECT_FALSE(text.empty()) << "no document for " << id;
        return text;
    }

    // Returns null after recording a failure, either here or in text_of. The cases then stop with
    // ASSERT_TRUE(built), so one broken document also ends the walk over the rest of the table.
    static std::unique_ptr<Built> build(const std::string& id)
    {
        const std::string text = text_of(id);
        if (text.empty())
            return nullptr;
        // Catching the parse error here puts the document's id into the failure, which gtest's own
        // report of an escaped exception would lack.
        try {
            return std::make_unique<Built>(text);
        } catch (const Glib::Error& e) {
            ADD_FAILURE() << id << " does not parse: " << e.what();
        }
        return nullptr;
    }
};

TEST_F(InterfaceDefinitions, AreUtf8DocumentsForTheirGtkVersion)
{
    const std::regex requires_element("<requires[^>]*>");
    for (const Definition& d : kDefinitions) {
        SCOPED_TRACE(d.id);
        const std::string text = text_of(d.id);
        // rfind with position 0 can match only at the start, so this is a prefix test: not even a
        // blank line or a comment may come between the XML declaration and the interface element.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<interface>", 0), 0u);
        // With the length given, a NUL byte inside the document fails the check too, instead of
        // ending it early.
        EXPECT_TRUE(g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr));
        std::vector<std::string> found;
        // The iterator refers to both the text and the regex without copying them, so both have to
        // be named variables that outlive the loop.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), requires_element); it != std::sregex_iterator(); ++it)
            found.push_back(it->str());
        // Fatal, because the next line reads found[0].
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], std::string("<requires lib=\"gtk+\" version=\"") + d.gtk_version + "\"/>");
        // The program binds its own text domain; a document names none.
        EXPECT_EQ(text.find("domain="), std::string::npos);
    }
}

TEST_F(InterfaceDefinitions, BuildOneTopLevelWindowWithItsProperties)
{
    for (const Definition& d : kDefinitions) {
        SCOPED_TRACE(d.id);
        // Made anew in each turn, so one document's windows are destroyed before the next document
        // is built.
        auto built = build(d.id);
        ASSERT_TRUE(built);
        GObject* top = built->object(d.id);
        ASSERT_NE(top, nullptr) << "no object " << d.id;
        EXPECT_EQ(widget_class(top), d.widget_class);
        ASSERT_TRUE(GTK_IS_WINDOW(top));

        // Every object of the document lies inside the one window.
        for (GObject* object : built->objects()) {
            // Rules out objects that are no widgets, such as a GtkAdjustment or a GtkListStore, in
            // any document. Fatal, since the line below casts to GtkWidget.
            ASSERT_TRUE(GTK_IS_WIDGET(object)) << widget_class(object) << " " << id_of(object);
            // gtk_widget_get_toplevel returns the widget itself when it has no parent, so a second
            // window or a stray widget answers with itself and fails, while the window of the
            // table matches.
            EXPECT_EQ(gtk_widget_get_toplevel(GTK_WIDGET(object)), GTK_WIDGET(top))
                << widget_class(object) << " " << id_of(object) << " is outside " << d.id;
        }

        GtkWindow* window = GTK_WINDOW(top);
        EXPECT_FALSE(gtk_widget_get_can_focus(GTK_WIDGET(window)));
        GtkWindowPosition position = GTK_WIN_POS_NONE;
        // Read as a property because gtk_window_get_position answers with screen coordinates, not
        // with the placement policy.
        g_object_get(top, "window-position", &position, nullptr);
        EXPECT_EQ(position, GTK_WIN_POS_CENTER);
        // GTK's default gravity is north west, so this passes only when the document sets the
        // centre itself.
        EXPECT_EQ(gtk_window_get_gravity(window), GDK_GRAVITY_CENTER);
        EXPECT_EQ(gtk_window_get_resizable(window), d.properties.resizable);
        EXPECT_EQ(gtk_window_get_modal(window), d.properties.modal);
        int width = 0, height = 0;
        gtk_window_get_default_size(window, &width, &height);
        EXPECT_EQ(width, d.properties.default_width);
        EXPECT_EQ(height, d.properties.default_height);
        EXPECT_EQ(gtk_window_get_type_hint(window),
                  d.properties.dialog_hint ? GDK_WINDOW_TYPE_HINT_DIALOG : GDK_WINDOW_TYPE_HINT_NORMAL);
        // Of the table only front_window is an application window; the getter below accepts no
        // other kind. GTK shows the menu bar by default, so the document has to turn it off.
        if (GTK_IS_APPLICATION_WINDOW(top)) {
            EXPECT_FALSE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(top)));
        }
        EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window))) << "the window shows before its class is ready";
    }
}

TEST_F(InterfaceDefinitions, HoldEveryWidgetTheirWindowLooksUp)
{
    for (const Definition& d : kDefinitions) {
        SCOPED_TRACE(d.id);
        auto built = build(d.id);
        ASSERT_TRUE(built);
        for (const WidgetGroup& group : d.widgets) {
            for (const std::string& id : split_ids(group.ids)) {
                GObject* object = built->object(id);
                // A missing widget is reported and skipped, so one run lists all that a document
                // lacks; widget_class reads the object's type and cannot take null.
                if (!object) {
                    ADD_FAILURE() << d.id << " has no " << id;
                    continue;
                }
                EXPECT_EQ(widget_class(object), group.widget_class) << d.id << ": " << id;
            }
        }
    }
}

TEST_F(InterfaceDefinitions, GiveResponseIdsOnlyToTheButtonsThatEndARun)
{
    for (const Definition& d : kDefinitions) {
        SCOPED_TRACE(d.id);
        auto built = build(d.id);
        ASSERT_TRUE(built);
        GObject* top = built->object(d.id);
        ASSERT_NE(top, nullptr);
        // Only a GtkDialog has response ids, so for a plain window the table entry itself must
        // list none.
        if (!GTK_IS_DIALOG(top)) {
            EXPECT_TRUE(d.responses.empty());
            continue;
        }
        std::vector<std::string> answering;
        for (GObject* object : built->objects()) {
            // Takes in subclasses such as GtkCheckButton, so a check box that was given a response
            // id is found as well.
            if (!GTK_IS_BUTTON(object))
                continue;
            const std::string id = id_of(object);
            // GTK_RESPONSE_NONE is what GTK answers for a widget without a response id, so
            // unlisted buttons are checked too. In textinput_dialog, cancel_button must give
            // GTK_RESPONSE_CANCEL, while ok_button and aux_button must give none.
            int expected = GTK_RESPONSE_NONE;
            for (const Response& r : d.responses)
                if (id == r.button)
                    expected = r.response;
            const int response = gtk_dialog_get_response_for_widget(GTK_DIALOG(top), GTK_WIDGET(object));
            EXPECT_EQ(response, expected) << d.id << ": " << id;
            if (response != GTK_RESPONSE_NONE)
                answering.push_back(id);
        }
        // Catches a table entry whose button is missing from the document or is no button: the
        // loop never meets it, so the list of answering buttons comes out one short.
        EXPECT_EQ(answering.size(), d.responses.size());
    }
}

// Static texts go through the program's catalogue; pictures are set by the
// windows from the picture resources, never named in a document.
TEST_F(InterfaceDefinitions, LeaveTextsToTranslationAndPicturesToCode)
{
    // Group 2 holds the attributes after the name and group 3 the value up to the next tag. For a
    // label property with translatable="yes" and the value OK, group 2 carries the translatable
    // attribute and group 3 is OK.
    const std::regex text_property(
        R"re(<property name="(label|title|text|tooltip-text|tooltip-markup|placeholder-text)"([^>]*)>([^<]*)<)re");
    // A value without an ASCII letter, such as a number, a dash or nothing, needs no translation
    // and is let through.
    const std::regex letter("[A-Za-z]");
    // The closing quote is part of the pattern, so icon-name matches but a property such as
    // icon-size does not.
    const std::regex picture_property(R"re(<property name="(pixbuf|file|resource|icon-name|stock|gicon)")re");
    for (const Definition& d : kDefinitions) {
        SCOPED_TRACE(d.id);
        const std::string text = text_of(d.id);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), text_property); it != std::sregex_iterator();
             ++it) {
            const std::string value = (*it)[3];
            if (std::regex_search(value, letter)) {
                EXPECT_NE((*it)[2].str().find("translatable=\"yes\""), std::string::npos)
                    << "\"" << value << "\" is not marked translatable";
            }
        }
        EXPECT_FALSE(std::regex_search(text, picture_property)) << d.id << " names a picture";
        // Wider than the property check: the ending is not allowed anywhere in the text, not even
        // in an XML comment.
        EXPECT_EQ(text.find(".png"), std::string::npos);
    }
}

// The bundle holds the documents of the table and nothing else: a window
// class has exactly one document to be built from.
TEST(InterfaceDefinitionBundle, HoldsTheSixteenDocumentsOnce)
{
    // The listing below sees only resources registered with GLib in this process. Reading one
    // document first separates a bundle that cannot be read from one with the wrong contents.
    ASSERT_FALSE(read_interface_definition(kDefinitions.front().id).empty());
    GError* error = nullptr;
    // Gives the bare names below the path, such as about_window.ui, in an array the caller owns,
    // or null with the error set.
    gchar** names = g_resources_enumerate_children("/net/velmora/ui/", G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    ASSERT_NE(names, nullptr) << (error ? error->message : "");
    // The names are copied into strings before the array is freed.
    std::vector<std::string> documents(names, names + g_strv_length(names));
    g_strfreev(names);
    // Both lists are sorted because neither has a binding order. The table has
    // evaluatedetails_dialog before evaluate_dialog, but the underscore sorts ahead of the letter
    // d, so they change places here.
    std::sort(documents.begin(), documents.end());
    std::vector<std::string> expected;
    for (const Definition& d : kDefinitions)
        expected.push_back(std::string(d.id) + ".ui");
    std::sort(expected.begin(), expected.end());
    // Comparing whole lists finds a document without an entry, an entry without a document and an
    // entry listed twice.
    EXPECT_EQ(documents, expected);
}

// Adds nothing but a suite name of its own for the cases about single documents; the display check
// and build() are inherited.
class DefinitionLayout : public InterfaceDefinitions {};

TEST_F(DefinitionLayout, ChannelsDialogAsksWithAnUnnamedTranslatableLabel)
{
    auto built = build("channels_dialog");
    ASSERT_TRUE(built);
    std::vector<GObject*> asking;
    // Found by its text, as the label has no id to look it up by. This matches only while the test
    // process shows the label untranslated.
    for (GObject* object : built->objects())
        if (GTK_IS_LABEL(object) && std::string(gtk_label_get_label(GTK_LABEL(object))) == "Choose the channel")
            asking.push_back(object);
    // Fatal, because the checks below use asking[0].
    ASSERT_EQ(asking.size(), 1u);
    // An object without id gets a name of GtkBuilder's own making.
    EXPECT_EQ(id_of(asking[0]).rfind("___object_", 0), 0u) << id_of(asking[0]);
    // Read from the raw text, since a built label no longer tells whether it was marked
    // translatable.
    EXPECT_NE(read_interface_definition("channels_dialog").find("translatable=\"yes\">Choose the channel<"),
              std::string::npos);
}

TEST_F(DefinitionLayout, SettingsPagesAreNamedTitledAndSwitched)
{
    auto built = build("settings_dialog");
    ASSERT_TRUE(built);
    GObject* stack = built->object("main_stack");
    ASSERT_NE(stack, nullptr);
    const struct {
        const char* page;
        const char* name;
        const char* title;
    } pages[] = {{"general_grid", "general", "General"},
                 {"streamer_grid", "streamer", "Streamer"},
                 {"viewer_grid", "viewer", "Viewer"}};
    for (const auto& p : pages) {
        GtkWidget* page = GTK_WIDGET(built->object(p.page));
        ASSERT_NE(page, nullptr) << p.page;
        // The name and title read below are child properties that the stack keeps for its direct
        // children, so a page nested any deeper could not be asked for them.
        ASSERT_EQ(gtk_widget_get_parent(page), GTK_WIDGET(stack)) << p.page;
        gchar* name = nullptr;
        gchar* title = nullptr;
        // Hands out newly allocated strings, freed below. The two comparisons use EXPECT so that a
        // mismatch still reaches the g_free calls; an ASSERT would return before them.
        gtk_container_child_get(GTK_CONTAINER(stack), page, "name", &name, "title", &title, nullptr);
        EXPECT_STREQ(name, p.name);
        EXPECT_STREQ(title, p.title);
        g_free(name);
        g_free(title);
    }
    std::vector<GObject*> switchers;
    for (GObject* object : built->objects())
        if (GTK_IS_STACK_SWITCHER(object))
            switchers.push_back(object);
    ASSERT_EQ(switchers.size(), 1u);
    // The switcher makes its buttons from the stack it is linked to; without this link the pages
    // could not be switched from it.
    EXPECT_EQ(gtk_stack_switcher_get_stack(GTK_STACK_SWITCHER(switchers[0])), GTK_STACK(stack));
}

TEST_F(DefinitionLayout, UserTilesScrollInsideTheirViewport)
{
    auto built = build("front_window");
    ASSERT_TRUE(built);
    GtkWidget* users = GTK_WIDGET(built->object("users_box"));
    ASSERT_NE(users, nullptr);
    GtkWidget* viewport = gtk_widget_get_parent(users);
    // A GtkScrolledWindow wraps a child that cannot scroll by itself in a viewport of its own
    // making. Comparing with users_viewport makes sure that the document's viewport is the one in
    // use.
    ASSERT_EQ(viewport, GTK_WIDGET(built->object("users_viewport")));
    EXPECT_TRUE(GTK_IS_SCROLLED_WINDOW(gtk_widget_get_parent(viewport)));
}

TEST_F(DefinitionLayout, VideoWindowLeavesOutTheOptionalWidgets)
{
    auto built = build("video_window");
    ASSERT_TRUE(built);
    // Shows that look-ups work in this document, so that the nulls below mean absent widgets.
    ASSERT_NE(built->object("video_window"), nullptr);
    // Ids count per document: front_window does have a top_separator, and that has no bearing
    // here.
    for (const char* id : {"top_separator", "down_separator", "video_event_box", "video_fixed"})
        EXPECT_EQ(built->object(id), nullptr) << id;
}

}  // namespace
