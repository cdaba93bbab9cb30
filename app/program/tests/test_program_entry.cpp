// labels: network
// The program as a user runs it: one copy per user, the lock, the
// "Information" box, --dialog, a malformed option, a first run that names
// the user after the host, and the end when the main window closes. A copy
// that starts the core opens the network, so every copy runs inside a rig
// namespace (and a UTS namespace of its own for the host name); the
// suite's X server stays reachable there through its socket file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../shell/tests/wm_delete.h"
#include "rig/netns_rig.h"

#ifndef VELMORA_PROGRAM
#error VELMORA_PROGRAM names the program under test
#endif
#ifndef SETENV_WATCH
#error SETENV_WATCH names the library that watches the environment writes
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a loaded machine ten times slower still finishes well within.
constexpr auto hang_deadline = 180s;
// A copy's core start on a machine ten times slower and busy.
constexpr auto start_deadline = 600s;

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit = hang_deadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One started copy of the program: its process, its stderr in a file.
class Copy {
public:
    Copy(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
         const std::string& error_file)
        : error_file_(error_file)
    {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [name, value] : env) {
                if (value == "<unset>")
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            const int fd = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 2);
                dup2(fd, 1);
            }
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Copy()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    void send(int number) const { kill(pid_, number); }

    // True once the process ended; its exit code in code().
    bool poll_exit()
    {
        if (exited_)
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    bool wait_exit() { return wait_for([&] { return poll_exit(); }); }
    // Where every thread of a copy that hangs stands (gdb), for the failure
    // message.
    std::string stacks() const
    {
        if (pid_ <= 0 || exited_)
            return "";
        std::string text;
        netrig::run_command({"gdb", "-p", std::to_string(pid_), "-batch", "-ex", "thread apply all bt 30"}, &text);
        return text;
    }
    int code() const { return code_; }
    std::string output() const { return read_file(error_file_); }

private:
    std::string error_file_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// The visible windows of a process (xdotool reads _NET_WM_PID); optionally
// only those with that exact title.
std::vector<unsigned long> windows_of(pid_t pid, const std::string& title = {})
{
    std::string output;
    netrig::run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, &output);
    std::vector<unsigned long> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (!title.empty()) {
            std::string name;
            netrig::run_command({"xdotool", "getwindowname", line}, &name);
            if (name != title + "\n")
                continue;
        }
        found.push_back(std::stoul(line));
    }
    return found;
}

// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
bool close_window(unsigned long id)
{
    return send_wm_delete(nullptr, id);
}

// Whether the process is the program (the namespace commands before it
// have handed their process over) and has a handler for the signal (its
// SigCgt mask): a signal sent before ends it by the default action, before
// the program could answer.
bool program_catches(pid_t pid, int number)
{
    const std::string process = "/proc/" + std::to_string(pid);
    std::error_code failed;
    if (fs::read_symlink(process + "/exe", failed) != fs::canonical(VELMORA_PROGRAM, failed))
        return false;
    std::ifstream status(process + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
}

// A rig namespace and a private home for the copies.
class ProgramEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the program tests run on the suite's X server";
        rig_ = std::make_unique<netrig::Rig>(1);
        ASSERT_TRUE(rig_->ok()) << rig_->error();
        char pattern[] = "/tmp/velmora-entry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        runtime_ = home_ + "/run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        // X cookies are looked up by host name, which the copies change:
        // they get the display's cookies for any host.
        if (const char* cookies = std::getenv("XAUTHORITY")) {
            xauthority_ = home_ + "/Xauthority";
            std::ofstream(xauthority_).close();
            const std::string command = "xauth -f '" + std::string(cookies) +
                                        "' nlist | sed 's/^..../ffff/' | xauth -q -f '" + xauthority_ +
                                        "' nmerge -";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    void TearDown() override
    {
        copies_.clear();
        if (!home_.empty())
            fs::remove_all(home_);
    }

    // Starts the program in the rig namespace and a UTS namespace named
    // host, with this home's folders.
    Copy& start(const std::vector<std::string>& arguments, std::vector<std::pair<std::string, std::string>> env = {},
                const std::string& host = "velmora-entry-host")
    {
        std::string command = "hostname '" + host + "' && exec '" VELMORA_PROGRAM "'";
        for (const auto& a : arguments)
            command += " '" + a + "'";
        const std::vector<std::string> argv = {"ip", "netns", "exec", rig_->node(0).ns, "unshare", "--uts", "--",
                                               "sh", "-c", command};
        env.insert(env.begin(), {{"HOME", home_},
                                 {"XDG_CONFIG_HOME", home_ + "/config"},
                                 {"XDG_DATA_HOME", home_ + "/data"},
                                 {"XDG_RUNTIME_DIR", runtime_},
                                 {"NO_AT_BRIDGE", "1"},
                                 {"XAUTHORITY", xauthority_.empty() ? "<unset>" : xauthority_},
                                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                                 // A core slow to start on a busy machine is
                                 // not one that failed: the start watchdog's
                                 // modal error would hold the program open.
                                 {"VELMORA_START_WATCHDOG_MS",
                                  std::to_string(std::chrono::milliseconds(start_deadline).count())}});
        const std::string log = home_ + "/copy" + std::to_string(copies_.size()) + ".log";
        copies_.push_back(std::make_unique<Copy>(argv, env, log));
        return *copies_.back();
    }

    std::unique_ptr<netrig::Rig> rig_;
    std::string home_;
    std::string runtime_;
    std::string xauthority_;
    std::vector<std::unique_ptr<Copy>> copies_;
};

// A second copy tells the user and ends 0, the first runs on; closing the
// main window (once the first run's licence agreement is dismissed) then
// ends the first with 0, after its first run named the user after the host.
TEST_F(ProgramEntry, SecondCopyIsToldAndFirstRunsOnUntilItsWindowCloses)
{
    Copy& first = start({});
    std::vector<unsigned long> main_window;
    ASSERT_TRUE(wait_for([&] {
        main_window = windows_of(first.pid());
        return !main_window.empty() || first.poll_exit();
    }));
    ASSERT_FALSE(main_window.empty()) << "the first copy ended before its window showed:\n" << first.output();

    Copy& second = start({});
    std::vector<unsigned long> box;
    ASSERT_TRUE(wait_for([&] {
        box = windows_of(second.pid(), "Information");
        return !box.empty() || second.poll_exit();
    })) << "no \"Information\" box of the second copy";
    ASSERT_FALSE(box.empty()) << "the second copy ended without its box:\n" << second.output();
    std::string text;
    netrig::run_command({"xdotool", "windowfocus", "--sync", std::to_string(box[0]), "key", "--clearmodifiers",
                         "Return"},
                        &text);
    ASSERT_TRUE(second.wait_exit()) << "the second copy did not end after Return";
    EXPECT_EQ(second.code(), 0) << second.output();
    EXPECT_FALSE(first.poll_exit()) << "the first copy ended with the second:\n" << first.output();

    const std::string settings = home_ + "/config/velmorax/velmorax.main.xml";
    ASSERT_TRUE(wait_for([&] { return fs::exists(settings); })) << "no settings file after the first run";
    EXPECT_NE(read_file(settings).find("Linux velmora-entry-host"), std::string::npos) << read_file(settings);
    EXPECT_TRUE(fs::exists(home_ + "/config/velmorax/velmorax.png"));

    // Once discovery runs, a first run shows the licence agreement over the
    // main window, modal: the main window closes only after the user has
    // dismissed it. The core's start may take minutes on a busy machine.
    std::vector<unsigned long> licence;
    ASSERT_TRUE(wait_for(
        [&] {
            licence = windows_of(first.pid(), "End-user license agreement");
            return !licence.empty() || first.poll_exit();
        },
        start_deadline))
        << "no licence agreement on the first run:\n"
        << first.output();
    ASSERT_FALSE(licence.empty()) << first.output();
    ASSERT_TRUE(close_window(licence[0]));
    ASSERT_TRUE(wait_for([&] { return windows_of(first.pid(), "End-user license agreement").empty(); }));

    ASSERT_TRUE(close_window(main_window[0]));
    ASSERT_TRUE(first.wait_exit()) << "the program did not end after its main window closed:\n"
                                   << first.output() << first.stacks();
    EXPECT_EQ(first.code(), 0) << first.output();
}

// SIGTERM (a logout, a shutdown), SIGINT (Ctrl-C) and SIGHUP (a closed
// terminal) end the program as its window's close does, with 0, at every
// stage: as it starts, over its "--dialog" box, over a second copy's
// "Information" box, and over a first run's licence agreement, a modal
// window under which the main window takes no close request.
TEST_F(ProgramEntry, EndingSignalsEndTheProgramWithZeroFromItsStartOn)
{
    {
        SCOPED_TRACE("as it starts");
        Copy& copy = start({});
        // A program that never catches the signal is sent it once its
        // window shows: it would then be far past its start.
        ASSERT_TRUE(wait_for([&] {
            return program_catches(copy.pid(), SIGTERM) || !windows_of(copy.pid()).empty() || copy.poll_exit();
        }));
        copy.send(SIGTERM);
        ASSERT_TRUE(copy.wait_exit()) << copy.output() << copy.stacks();
        EXPECT_EQ(copy.code(), 0) << copy.output();
        // The copies below make a first run again.
        fs::remove_all(home_ + "/config");
    }
    {
        SCOPED_TRACE("over the --dialog box");
        Copy& copy = start({"--dialog=Ended by a signal"});
        ASSERT_TRUE(wait_for([&] { return !windows_of(copy.pid(), "velmora x").empty() || copy.poll_exit(); }));
        ASSERT_FALSE(copy.poll_exit()) << copy.output();
        copy.send(SIGTERM);
        ASSERT_TRUE(copy.wait_exit()) << copy.output() << copy.stacks();
        EXPECT_EQ(copy.code(), 0) << copy.output();
    }

    Copy& first = start({});
    ASSERT_TRUE(wait_for([&] { return !windows_of(first.pid()).empty() || first.poll_exit(); }));
    ASSERT_FALSE(first.poll_exit()) << first.output();
    {
        SCOPED_TRACE("over the second copy's box");
        Copy& second = start({});
        ASSERT_TRUE(wait_for([&] { return !windows_of(second.pid(), "Information").empty() || second.poll_exit(); }));
        ASSERT_FALSE(second.poll_exit()) << second.output();
        second.send(SIGINT);
        ASSERT_TRUE(second.wait_exit()) << second.output() << second.stacks();
        EXPECT_EQ(second.code(), 0) << second.output();
        EXPECT_FALSE(first.poll_exit()) << "the first copy ended with the second:\n" << first.output();
    }
    {
        SCOPED_TRACE("over the licence agreement");
        ASSERT_TRUE(wait_for(
            [&] { return !windows_of(first.pid(), "End-user license agreement").empty() || first.poll_exit(); },
            start_deadline))
            << first.output();
        ASSERT_FALSE(first.poll_exit()) << first.output();
        first.send(SIGHUP);
        ASSERT_TRUE(first.wait_exit()) << first.output() << first.stacks();
        EXPECT_EQ(first.code(), 0) << first.output();
    }
}

// A second signal while the first one's way out goes on ends the program at
// once, by that signal: the program is stopped while both are sent, so the
// second comes right after the first is taken.
TEST_F(ProgramEntry, ASecondEndingSignalEndsTheProgramAtOnce)
{
    Copy& copy = start({});
    ASSERT_TRUE(wait_for([&] { return !windows_of(copy.pid()).empty() || copy.poll_exit(); }));
    ASSERT_FALSE(copy.poll_exit()) << copy.output();
    copy.send(SIGSTOP);
    copy.send(SIGTERM);
    copy.send(SIGINT);
    copy.send(SIGCONT);
    ASSERT_TRUE(copy.wait_exit()) << copy.output() << copy.stacks();
    EXPECT_TRUE(copy.code() == 128 + SIGTERM || copy.code() == 128 + SIGINT)
        << "ended with " << copy.code() << "\n"
        << copy.output();
}

// In the user's language: the second copy reads the catalogues as the
// first one does.
TEST_F(ProgramEntry, SecondCopyWithoutDisplayWritesToStderr)
{
    Copy& first = start({});
    ASSERT_TRUE(wait_for([&] { return !windows_of(first.pid()).empty() || first.poll_exit(); }));
    ASSERT_FALSE(first.poll_exit()) << first.output();
    // The machine may have no German locale: C.UTF-8 with LANGUAGE, as a
    // user's language reaches gettext there.
    const struct {
        const char* locale;
        const char* language;
        const char* words;
    } cases[] = {
        {"<unset>", "<unset>", "velmora: Information: The application is already running"},
        {"C.UTF-8", "de", "velmora: Information: Die Anwendung läuft bereits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        Copy& second = start({}, {{"DISPLAY", "<unset>"},
                                  {"WAYLAND_DISPLAY", "<unset>"},
                                  {"LANG", "<unset>"},
                                  {"LC_MESSAGES", "<unset>"},
                                  {"LC_ALL", c.locale},
                                  {"LANGUAGE", c.language}});
        ASSERT_TRUE(second.wait_exit());
        EXPECT_EQ(second.code(), 0);
        EXPECT_NE(second.output().find(c.words), std::string::npos) << second.output();
    }
    EXPECT_FALSE(first.poll_exit());
}

TEST_F(ProgramEntry, UnusableLockEndsWithMinusOne)
{
    fs::create_directory(runtime_ + "/velmorax.lock"); // a folder cannot be locked as a file
    Copy& copy = start({});
    ASSERT_TRUE(copy.wait_exit());
    EXPECT_EQ(copy.code(), 255); // -1
    EXPECT_FALSE(fs::exists(home_ + "/config/velmorax")) << "nothing ran past the lock";
}

TEST_F(ProgramEntry, MalformedOptionEndsWithOneAndTheParsersWords)
{
    Copy& copy = start({"--theme"});
    ASSERT_TRUE(copy.wait_exit());
    EXPECT_EQ(copy.code(), 1);
    EXPECT_NE(copy.output().find("--theme"), std::string::npos) << copy.output();
    EXPECT_FALSE(fs::exists(home_ + "/config/velmorax/velmorax.main.xml")) << "the core was started";
}

// What needs no running copy: help (whose usage line names the program)
// and a refused option or value end at once, without a display too; a run
// without a display says what is missing.
// None of them starts the core.
TEST_F(ProgramEntry, HelpRefusedOptionsAndNoDisplay)
{
    const std::vector<std::pair<std::string, std::string>> no_display = {{"DISPLAY", "<unset>"},
                                                                         {"WAYLAND_DISPLAY", "<unset>"}};
    struct Case {
        std::vector<std::string> arguments;
        bool display;
        int code;
        std::vector<std::string> words;
    } const cases[] = {
        {{"--help"},
         false,
         0,
         {"Usage:\n  velmora [OPTION\u2026]\n", "--theme", "select theme: auto/light/dark", "--dialog"}},
        {{"--bogus"}, true, 1, {"Unknown option --bogus", "--theme", "select theme: auto/light/dark"}},
        {{"--bogus"}, false, 1, {"Unknown option --bogus", "--theme"}},
        // Values and arguments the program cannot use, with a display or
        // without.
        {{"--theme", "purple"}, true, 1, {"\u201cpurple\u201d for --theme", "Usage:\n  velmora [OPTION\u2026]\n"}},
        {{"foo"}, false, 1, {"Unexpected argument \u201cfoo\u201d", "select theme: auto/light/dark"}},
        {{}, false, 1, {"velmora: no display: set DISPLAY or WAYLAND_DISPLAY\n"}},
        {{"--theme=dark"}, false, 1, {"velmora: no display: set DISPLAY or WAYLAND_DISPLAY\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.arguments) << (c.display ? "" : " no display"));
        Copy& copy = start(c.arguments, c.display ? decltype(no_display){} : no_display);
        ASSERT_TRUE(copy.wait_exit()) << copy.stacks();
        EXPECT_EQ(copy.code(), c.code) << copy.output();
        for (const std::string& words : c.words)
            EXPECT_NE(copy.output().find(words), std::string::npos) << copy.output();
        EXPECT_EQ(copy.output().find("cannot open display"), std::string::npos) << copy.output();
        EXPECT_FALSE(fs::exists(home_ + "/config/velmorax/velmorax.main.xml")) << "the core was started";
    }
}

// The environment is written while the program has one thread: LANGUAGE,
// GTK_CSD and, for the screens of a Wayland session, PIPEWIRE_RUNTIME_DIR
// (a write while another thread reads it can crash that thread). A
// preloaded library writes down every write made while more threads run,
// from the start through a first run's core start to the end.
TEST_F(ProgramEntry, EnvironmentIsWrittenBeforeTheFirstThread)
{
    const std::string watch = home_ + "/setenv-watch.txt";
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    Copy& copy = start({}, {{"LD_PRELOAD", SETENV_WATCH},
                            {"SETENV_WATCH_FILE", watch},
                            // The sanitizer's runtime comes after the preloaded library.
                            {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"},
                            {"LANG", "de_DE.UTF-8"},
                            {"LANGUAGE", "<unset>"},
                            {"LC_ALL", "<unset>"},
                            {"XDG_SESSION_TYPE", "wayland"},
                            {"APP_PIPEWIRE_SCREEN_PATH", home_ + "/screens"},
                            {"APP_PIPEWIRE_ENUM_PATH", home_ + "/devices"}});
    std::vector<unsigned long> main_window;
    ASSERT_TRUE(wait_for([&] {
        main_window = windows_of(copy.pid());
        return !main_window.empty() || copy.poll_exit();
    }));
    ASSERT_FALSE(main_window.empty()) << copy.output();
    // A first run's licence agreement shows once the core has started.
    std::vector<unsigned long> licence;
    ASSERT_TRUE(wait_for(
        [&] {
            licence = windows_of(copy.pid(), "Endbenutzer-Lizenzvertrag");
            if (licence.empty())
                licence = windows_of(copy.pid(), "End-user license agreement");
            return !licence.empty() || copy.poll_exit();
        },
        start_deadline))
        << copy.output();
    ASSERT_FALSE(licence.empty()) << copy.output();
    ASSERT_TRUE(close_window(licence[0]));
    ASSERT_TRUE(wait_for([&] { return windows_of(copy.pid()).size() == 1 || copy.poll_exit(); }));
    ASSERT_TRUE(close_window(main_window[0]));
    ASSERT_TRUE(copy.wait_exit()) << copy.output() << copy.stacks();
    EXPECT_EQ(copy.code(), 0) << copy.output();
    EXPECT_EQ(read_file(watch), "") << "environment writes while other threads ran";
}

// --dialog shows its text under the program's name and ends 0 when the
// box closes; nothing is written.
TEST_F(ProgramEntry, DialogShowsItsTextAndEnds)
{
    Copy& copy = start({"--dialog=Hello from the test"});
    std::vector<unsigned long> box;
    ASSERT_TRUE(wait_for([&] {
        box = windows_of(copy.pid(), "velmora x");
        return !box.empty() || copy.poll_exit();
    }));
    ASSERT_FALSE(box.empty()) << copy.output();
    ASSERT_TRUE(close_window(box[0]));
    ASSERT_TRUE(copy.wait_exit());
    EXPECT_EQ(copy.code(), 0) << copy.output();
    EXPECT_FALSE(fs::exists(home_ + "/config/velmorax"));
}

} // namespace
