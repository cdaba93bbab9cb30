// The application's command line, in process: options, translation, the
// data folder, the notification picture and the store entries. Activation
// is replaced by a recorder, so the core is never started here; the store
// exists because the fixture runs the core runtime.
#include <gtest/gtest.h>
#include <libintl.h>
#include <sys/stat.h>

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notify/notifications.h"
#include "program/velmora_app.h"
#include "resources/resources.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"

namespace {

namespace fs = std::filesystem;

// Counts activations and does nothing else in on_activate(), so a case can tell whether run() got
// that far. Since no window is opened there, run() comes back to the case with its exit code.
class RecordingApp : public VelmoraApp {
public:
    static std::shared_ptr<RecordingApp> make()
    {
        // The object is reference counted, so the deleter gives its one reference back with
        // unreference() instead of calling delete. std::make_shared could not be used: the
        // constructor is protected and can be reached only from inside the class.
        return std::shared_ptr<RecordingApp>(new RecordingApp, [](RecordingApp* a) { a->unreference(); });
    }
    // Takes the arguments by value, because the program name is put in front and the parser gets
    // writable pointers into the strings; a caller's table row stays as it was.
    int run_with(std::vector<std::string> arguments)
    {
        // Must come before the pointers are taken: an insertion moves the strings and would leave
        // earlier data() pointers dangling.
        arguments.insert(arguments.begin(), "velmora");
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        // argv ends with a null pointer, as main's does, but argc leaves it out: {"--theme",
        // "light"} gives argc 3 and four pointers.
        argv.push_back(nullptr);
        return run(static_cast<int>(arguments.size()), argv.data());
    }
    int activations = 0;

protected:
    RecordingApp() : VelmoraApp("toast_activated") {}
    void on_activate() override { ++activations; }
};

// A scratch folder, the runtime's store, and no language or CSD set.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GLib reads XDG_CONFIG_HOME once per process: every case of a
        // process shares the folder, and each starts with it gone.
        static const std::string scratch = [] {
            // mkdtemp writes the chosen name over the X characters, so the pattern has to be an
            // array and not a pointer to a literal.
            char pattern[] = "/tmp/velmora-cmdline-XXXXXX";
            const char* made = mkdtemp(pattern);
            return std::string(made ? made : "/tmp/velmora-cmdline");
        }();
        scratch_ = scratch;
        // Must be set before anything asks GLib for the folder. The check below fails if an
        // earlier call already fixed another one, which keeps a case from touching the user's real
        // configuration.
        setenv("XDG_CONFIG_HOME", (scratch_ + "/config").c_str(), 1);
        ASSERT_EQ(std::string(g_get_user_config_dir()), scratch_ + "/config");
        fs::remove_all(scratch_ + "/config");
        // Removes what the caller's shell or an earlier case of this process left behind, since
        // these variables would change the language or the results the cases expect.
        for (const char* name : {"LANGUAGE", "GTK_CSD", "APP_LOCALE", "LC_ALL", "LC_MESSAGES", "LIBVA_DRIVER_NAME"})
            unsetenv(name);
        setenv("LANG", "C.UTF-8", 1);
        // The service is one object for the whole process, so a path set by an earlier case would
        // still be there.
        Notifications::instance()->icon_path.clear();
        ASSERT_EQ(netruntime_init(0), 0);
    }
    void TearDown() override { netruntime_term(); }

    std::string data_folder() const { return scratch_ + "/config/velmorax"; }
    // Counts the entries under every name, so 0 means that the run stored nothing at all.
    static uint32_t store_count() { return netblob_count(netruntime_blobs_replace()); }
    // Gives an unset variable a text of its own, so that a check can tell it from one set to an
    // empty string.
    static std::string env(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? value : "<unset>";
    }

    std::string scratch_;
};

TEST_F(CommandLine, OptionsReachTheirMembers)
{
    // Each row names the complete expected state, so a switch that sets a neighbour's flag fails
    // too. The last row shows that a closing "--" with nothing after it is accepted.
    struct Case {
        std::vector<std::string> arguments;
        const char* theme;
        bool proc, h265enc, vp9dec, av1dec, opengl, xv, toast;
    } const cases[] = {
        {{}, "auto", false, false, false, false, false, false, false},
        {{"--theme=dark"}, "dark", false, false, false, false, false, false, false},
        {{"--theme", "light"}, "light", false, false, false, false, false, false, false},
        {{"--vaapi-proc", "--vaapi-vp9dec", "--vaapi-h265enc"}, "auto", true, true, true, false, false, false, false},
        {{"--vaapi-av1dec", "--opengl", "--xv", "--toast_activated"}, "auto", false, false, false, true, true, true, true},
        {{"--theme=auto", "--xv", "--"}, "auto", false, false, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto app = RecordingApp::make();
        EXPECT_EQ(app->run_with(c.arguments), 0);
        EXPECT_EQ(app->activations, 1);
        EXPECT_EQ(app->theme, c.theme);
        EXPECT_EQ(app->vaapi_proc, c.proc);
        EXPECT_EQ(app->vaapi_encoders[vaapi_h265], c.h265enc);
        EXPECT_EQ(app->vaapi_decoders[vaapi_vp9], c.vp9dec);
        EXPECT_EQ(app->vaapi_decoders[vaapi_av1], c.av1dec);
        EXPECT_EQ(app->opengl, c.opengl);
        EXPECT_EQ(app->xv, c.xv);
        EXPECT_EQ(app->toast_activated, c.toast);
        // No row passes an H.264 switch, so a flag set here would mean that another codec's switch
        // landed at the wrong index.
        EXPECT_EQ(app->vaapi_encoders[vaapi_h264] || app->vaapi_decoders[vaapi_h264], false);
    }
}

TEST_F(CommandLine, PreparesFolderPictureLanguageAndStore)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    auto app = RecordingApp::make();
    ASSERT_EQ(app->run_with({}), 0);
    EXPECT_EQ(app->activations, 1);

    struct stat st{};
    ASSERT_EQ(stat(data_folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits; what remains must be exactly owner access, with nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string picture = data_folder() + "/velmorax.png";
    std::ifstream file(picture, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::vector<uint8_t> resource = load_png_resource(135);
    // A missing file reads as an empty vector, so without this check an empty resource would equal
    // it and the comparison would pass.
    ASSERT_FALSE(resource.empty());
    EXPECT_EQ(written, resource);
    EXPECT_EQ(Notifications::instance()->icon_path, picture);

    // The data folder as UTF-16; the program folder as 8-bit text.
    std::vector<char16_t> units(512);
    uint64_t size = 0;
    // Capacity and size are in bytes, two for each unit. A folder of 43 characters gives size 86,
    // and 86 / 2 is 43 units; a stored terminator would make the text one unit longer and fail the
    // comparison.
    ASSERT_EQ(netblob_read(netruntime_blobs_replace(), "fs.path", 9, units.data(), units.size() * 2, &size), 0);
    const std::string folder = data_folder();
    // Widening char by char is right only for ASCII, which the scratch path is.
    EXPECT_EQ(std::u16string(units.data(), size / 2), std::u16string(folder.begin(), folder.end()));
    std::vector<char> program(4096);
    ASSERT_EQ(netblob_read(netruntime_blobs_replace(), "fs.path", 0, program.data(), program.size(), &size), 0);
    // The program folder is that of the running executable, here the test binary, with links
    // resolved.
    EXPECT_EQ(std::string(program.data(), size), fs::canonical("/proc/self/exe").parent_path().string());
    // The media framework's modules: GStreamer's own folder.
    ASSERT_EQ(netblob_read(netruntime_blobs_replace(), "fs.path", 10, program.data(), program.size(), &size), 0);
    EXPECT_TRUE(fs::exists(std::string(program.data(), size) + "/libgstcoreelements.so"))
        << std::string(program.data(), size);
    // Three "fs.path" entries (0, 9 and 10) and three "fs.path.encoding" entries with the same
    // indexes.
    EXPECT_EQ(store_count(), 6u);
}

// The environment the entry writes before its first thread: the language
// list unless one was set, no client-side decorations, and PipeWire's
// folder for the screens of a Wayland session; nothing for "--dialog".
TEST_F(CommandLine, EnvironmentOfARun)
{
    struct Case {
        const char* dialog;
        const char* language_before;
        const char* session;
        const char* screen_folder;
        const char* language, *csd, *pipewire;
    } const cases[] = {
        {"", "<unset>", "x11", "/run/screens", "de_DE", "0", "<unset>"},
        {"", "fr:es", "x11", "", "fr:es", "0", "<unset>"},
        {"", "<unset>", "wayland", "/run/screens", "de_DE", "0", "/run/screens"},
        {"", "<unset>", "wayland", "", "de_DE", "0", "<unset>"},
        {"Hello there", "<unset>", "wayland", "/run/screens", "<unset>", "<unset>", "<unset>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dialog << " " << c.language_before << " " << c.session);
        // Rows share one environment: the "de_DE" written for the first row would otherwise look
        // like a user's own LANGUAGE in a later one.
        for (const char* name : {"LANGUAGE", "GTK_CSD", "PIPEWIRE_RUNTIME_DIR"})
            unsetenv(name);
        setenv("LANG", "de_DE.UTF-8", 1);
        if (std::strcmp(c.language_before, "<unset>") != 0)
            setenv("LANGUAGE", c.language_before, 1);
        setenv("XDG_SESSION_TYPE", c.session, 1);
        // An empty folder is set as an empty string, not left unset, and must count as no folder:
        // the fourth row expects PIPEWIRE_RUNTIME_DIR to stay unset even on Wayland.
        setenv("APP_PIPEWIRE_SCREEN_PATH", c.screen_folder, 1);
        ProgramOptions options;
        options.dialog_text = c.dialog;
        write_program_environment(options);
        // The codeset is dropped from LANG: "de_DE.UTF-8" becomes "de_DE", while a list already
        // set, such as "fr:es", is kept.
        EXPECT_EQ(env("LANGUAGE"), c.language);
        EXPECT_EQ(env("GTK_CSD"), c.csd);
        EXPECT_EQ(env("PIPEWIRE_RUNTIME_DIR"), c.pipewire);
    }
    // SetUp does not clear these three, so they would reach the later cases of this process.
    for (const char* name : {"XDG_SESSION_TYPE", "APP_PIPEWIRE_SCREEN_PATH", "PIPEWIRE_RUNTIME_DIR"})
        unsetenv(name);
}

// Help is the usage on stdout; an unknown option, a value the program
// cannot use and an argument are refused with their words and the usage on
// stderr: none activates.
TEST_F(CommandLine, HelpUnknownOptionsAndUnusableValuesEndBeforeActivation)
{
    // The words may be just the start of the message. "Dark" is refused because values are
    // case-sensitive, and after "--" even "--bogus" is an argument, not an option.
    struct Case {
        std::vector<std::string> arguments;
        int code;
        const char* words; // on stderr when refused
    } const cases[] = {
        {{"--help"}, 0, ""},
        {{"--theme=dark", "-h"}, 0, ""},
        {{"--bogus"}, 1, "Unknown option --bogus"},
        {{"--xv", "--no-such=3"}, 1, "Unknown option --no-such=3"},
        {{"-z"}, 1, "Unknown option -z"},
        {{"--theme=purple"}, 1, "Unknown value \u201cpurple\u201d for --theme: auto, light or dark"},
        {{"--theme", "Dark"}, 1, "Unknown value \u201cDark\u201d for --theme"},
        {{"--theme="}, 1, "Unknown value \u201c\u201d for --theme"},
        {{"--dialog="}, 1, "Missing text for --dialog"},
        {{"foo"}, 1, "Unexpected argument \u201cfoo\u201d"},
        {{"--xv", "--", "foo"}, 1, "Unexpected argument \u201cfoo\u201d"},
        {{"--", "--bogus"}, 1, "Unexpected argument \u201c--bogus\u201d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        auto app = RecordingApp::make();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int code = app->run_with(c.arguments);
        // Both captures end before the first check, because GoogleTest reports failures on stdout
        // and they would be swallowed.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(app->activations, 0);
        const std::string& usage = c.code == 0 ? out : error;
        EXPECT_NE(usage.find("--theme"), std::string::npos) << usage;
        EXPECT_NE(usage.find("select theme: auto/light/dark"), std::string::npos) << usage;
        if (c.code != 0) {
            EXPECT_NE(error.find(c.words), std::string::npos) << error;
        }
        EXPECT_EQ(store_count(), 0u);
    }
}

TEST_F(CommandLine, DialogStoresNothingAndMakesNoFolder)
{
    // With this LANG an ordinary run would write LANGUAGE, so finding it unset below shows that
    // the dialog run skips that step.
    setenv("LANG", "de_DE.UTF-8", 1);
    auto app = RecordingApp::make();
    ASSERT_EQ(app->run_with({"--dialog=Hello there", "--theme=dark"}), 0);
    EXPECT_EQ(app->activations, 1);
    EXPECT_EQ(app->dialog_text, "Hello there");
    EXPECT_EQ(env("LANGUAGE"), "<unset>");
    EXPECT_EQ(env("GTK_CSD"), "<unset>");
    EXPECT_FALSE(fs::exists(data_folder()));
    EXPECT_TRUE(Notifications::instance()->icon_path.empty());
    EXPECT_EQ(store_count(), 0u);
}

TEST_F(CommandLine, MalformedOptionPrintsTheParsersErrorAndEndsWithOne)
{
    auto app = RecordingApp::make();
    testing::internal::CaptureStderr();
    // Here the value is missing altogether, unlike "--theme=", which passes an empty value and is
    // refused with other words.
    const int code = app->run_with({"--theme"});
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(app->activations, 0);
    // Checks just the option's name, as the rest of the sentence is the parser's own.
    EXPECT_NE(error.find("--theme"), std::string::npos) << error;
    EXPECT_EQ(store_count(), 0u);
}

// Catalogues come from APP_LOCALE's "locale" folder; LANGUAGE chooses the
// language (under "C" gettext would ignore LANGUAGE, so the case runs under
// C.UTF-8).
TEST_F(CommandLine, CataloguesOfAppLocale)
{
    const std::string base = scratch_ + "/catalogues";
    // gettext looks for a catalogue at language/LC_MESSAGES/domain.mo below the bound folder, here
    // with the domain "velmorax".
    const std::string messages = base + "/locale/de/LC_MESSAGES";
    fs::create_directories(messages);
    {
        // The inner block closes the stream, so the whole text is on disk before msgfmt reads it.
        // The entry with the empty msgid is the header that tells gettext the charset.
        std::ofstream po(base + "/de.po");
        po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
              "msgid \"Information\"\nmsgstr \"Hinweis\"\n";
    }
    const std::string command = "msgfmt -o '" + messages + "/velmorax.mo' '" + base + "/de.po'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    setenv("APP_LOCALE", base.c_str(), 1);
    // LC_ALL wins over the LANG value from SetUp; the next SetUp removes it again.
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    auto app = RecordingApp::make();
    ASSERT_EQ(app->run_with({}), 0);
    EXPECT_STREQ(dgettext("velmorax", "Information"), "Hinweis");
    EXPECT_STREQ(gettext("Information"), "Hinweis"); // the current domain
    // A text without a translation comes back unchanged.
    EXPECT_STREQ(dgettext("velmorax", "Not in the catalogue"), "Not in the catalogue");
}

} // namespace
