// The toast manager against a stand-in notification server on the case's own
// session bus: set-up, the desktop entry, what each toast sends, the user's
// answers, withdrawing and expiry. Each case runs in a process and a
// dbus-run-session of its own: GLib reads XDG_DATA_HOME and XDG_DATA_DIRS
// (pointed into a temporary folder here) once per process, and its
// notification backend outlives the application it served, so a second
// application in one process meets the first one's leftovers.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "notification_daemon.h"
#include "base/platform/notification.h"
#include "toast/wintoast.h"

// LeakSanitizer's runtime looks this function up by its unmangled name, hence extern "C"; without
// the sanitizer nothing calls it. Each line hides leaks whose allocation stack passes through that
// library, so a leak of the program's own made through GLib stays hidden as well.
extern "C" const char* __lsan_default_suppressions()
{
    // The GDBus worker and GLib's type system keep process-lifetime caches.
    return "leak:libgio-2.0.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

using namespace WinToastLib;
using toast_test::eventually;
using toast_test::notification_daemon;
namespace fs = std::filesystem;

// What reached a handler.
struct Events {
    // Kept apart from the handler and shared with it, so a test can still read the counts after
    // the handler is destroyed.
    int activated = 0;
    std::vector<int> actions;
    std::vector<int> dismissed;
    // Counts destroyed handlers, which is how the tests see that the manager let go of one.
    int released = 0;
};

// Passed to showToast as a raw pointer, which the manager then owns; the tests never delete one
// themselves.
class RecordingHandler : public IWinToastHandler {
public:
    explicit RecordingHandler(std::shared_ptr<Events> events) : events_(std::move(events)) {}
    ~RecordingHandler() override { ++events_->released; }
    void onActivatedWithReply(std::string) const override {}
    // The handler's methods are const, but they may still record: constness stops at the shared
    // pointer and does not reach the Events behind it.
    void onActivatedWithAction(int index) const override { events_->actions.push_back(index); }
    void onActivated() const override { ++events_->activated; }
    void onDismissed(WinToastDismissalReason reason) const override { events_->dismissed.push_back(reason); }
    void onFailed() const override {}

private:
    std::shared_ptr<Events> events_;
};

// A manager of the test's own (not the thread's), so cases do not share one.
struct Manager : WinToast {};

// A file that cannot be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds one manager with its names filled in but not set up. A case picks how much it needs:
// nothing, startApplication alone, or startReady for server, application and set-up together.
class Toasts : public testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because g_mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/velmora-toast-XXXXXX";
        ASSERT_NE(g_mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "data");
        fs::create_directories(root_ / "system");
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // The system path is replaced, not extended, so desktop entries installed on the machine
        // cannot change a result.
        setenv("XDG_DATA_DIRS", (root_ / "system").c_str(), 1);
        toasts_.applicationName = "velmora x";
        toasts_.userModelId = "net.velmorax";
    }
    void TearDown() override
    {
        // Toasts are withdrawn first, while the application is still the default one. The server
        // is still running too: daemon_ is only destroyed with the fixture, after TearDown.
        toasts_.withdrawAll();
        if (app_) {
            // GLib's default application is a bare pointer without a reference, so it is cleared
            // before the object may go away.
            g_application_set_default(nullptr);
            g_object_unref(app_);
        }
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Registers the program's application on the bus, as start-up does.
    void startApplication(const char* id = "net.velmorax")
    {
        // With NON_UNIQUE the application connects to the session bus without claiming its id as a
        // bus name. The default id equals the manager's userModelId, which setUp demands.
        app_ = g_application_new(id, G_APPLICATION_NON_UNIQUE);
        g_application_set_default(app_);
        ASSERT_TRUE(g_application_register(app_, nullptr, nullptr));
    }

    void startReady(const std::string& capabilities = "")
    {
        daemon_ = std::make_unique<notification_daemon>(capabilities);
        // The server must own its name before anything is shown, or the first toast could be sent
        // to nobody.
        ASSERT_TRUE(daemon_->start()) << "the stand-in notification server never took its name";
        startApplication();
        WinToast::WinToastError error = WinToast::Ok;
        ASSERT_TRUE(toasts_.setUp(&error)) << "error " << error;
        ASSERT_TRUE(toasts_.isReady());
    }

    // Shows a Text02 toast and returns its id. The more function runs after the two texts are set,
    // so it can add to them or override them.
    std::int64_t show(const std::string& title, const std::string& message, std::shared_ptr<Events> events,
                      const std::function<void(WinToastTemplate&)>& more = {})
    {
        WinToastTemplate toast(WinToastTemplate::Text02);
        toast.setTextField(title, 0);
        toast.setTextField(message, 1);
        if (more)
            more(toast);
        WinToast::WinToastError error = WinToast::Ok;
        // The new handler belongs to showToast from here on, whether or not the toast is shown.
        const std::int64_t id = toasts_.showToast(toast, new RecordingHandler(std::move(events)), &error);
        EXPECT_EQ(error, WinToast::Ok);
        return id;
    }

    // Waits for the n-th Notify (1-based) and returns it.
    toast_test::notify_call waitNotify(std::size_t n)
    {
        // Declared outside the lambda so that the last list fetched serves the failure message and
        // the return value as well. Between fetches eventually runs the main context, which lets
        // pending D-Bus work go out.
        std::vector<toast_test::notify_call> calls;
        EXPECT_TRUE(eventually([&] { return (calls = daemon_->notifies()).size() >= n; }))
            << "the server received " << calls.size() << " Notify calls, not " << n;
        // When the wait failed, an empty call with urgency -1 is returned, so the caller's own
        // checks fail instead of an index running past the end.
        return calls.size() >= n ? calls[n - 1] : toast_test::notify_call{};
    }

    // The action key of the button labelled label in a Notify call.
    static std::string keyOf(const toast_test::notify_call& call, const std::string& label)
    {
        // Keys and labels alternate in one flat list, so the step is two and i + 1 must still be
        // inside it. An unknown label gives an empty string.
        for (std::size_t i = 0; i + 1 < call.actions.size(); i += 2)
            if (call.actions[i + 1] == label)
                return call.actions[i];
        return {};
    }

    fs::path root_;
    Manager toasts_;
    // Null until startApplication; TearDown leaves the application alone in cases that never made
    // one.
    GApplication* app_ = nullptr;
    std::unique_ptr<notification_daemon> daemon_;
};

// Walks through the refusals in turn, each step supplying what the one before lacked. No
// notification server runs here: setUp succeeds without one.
TEST_F(Toasts, SetUpNeedsTheApplicationsBusItsNamesAndItsOwnId)
{
    WinToast::WinToastError error = WinToast::Ok;
    EXPECT_FALSE(toasts_.setUp(&error));
    EXPECT_EQ(error, WinToast::PlatformMissing) << "no application runs";
    EXPECT_FALSE(WinToast::platformAvailable());

    startApplication();
    EXPECT_TRUE(WinToast::platformAvailable());
    Manager unnamed;
    EXPECT_FALSE(unnamed.setUp(&error));
    EXPECT_EQ(error, WinToast::IdentityMissing);
    // A name alone is still refused; both the name and the id have to be present.
    unnamed.applicationName = "velmora x";
    EXPECT_FALSE(unnamed.setUp(&error));
    EXPECT_EQ(error, WinToast::IdentityMissing) << "an id is needed too";

    Manager foreign;
    foreign.applicationName = "velmora x";
    // The id differs from the running application's "net.velmorax", which is a refusal of its own,
    // not a missing identity.
    foreign.userModelId = "org.example.Other";
    EXPECT_FALSE(foreign.setUp(&error));
    EXPECT_EQ(error, WinToast::IdentityRejected);
    EXPECT_FALSE(foreign.isReady());
    EXPECT_FALSE(fs::exists(root_ / "data/applications/org.example.Other.desktop"))
        << "an entry under a foreign id would stand in for that application";

    EXPECT_TRUE(toasts_.setUp(&error));
    EXPECT_EQ(error, WinToast::Ok);
    EXPECT_TRUE(toasts_.isReady());
}

// One entry goes through its states in order, each step starting from the file the previous one
// left.
TEST_F(Toasts, TheDesktopEntryIsMadeKeptAndRewrittenWhenItNamesAnotherProgram)
{
    startApplication();
    const fs::path entry = root_ / "data/applications/net.velmorax.desktop";
    const std::string program = shell_platform::program_path();
    ASSERT_FALSE(program.empty());

    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::Created);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(mmfw_test::run_quiet("desktop-file-validate " + entry.string()), 0) << readFile(entry);
    shell_platform::desktop_entry_found found;
    // Looks the entry up by id as well as on disk, which shows that the redirected data folder is
    // the one being searched.
    ASSERT_TRUE(shell_platform::find_desktop_entry("net.velmorax", &found));
    EXPECT_TRUE(found.ours);
    EXPECT_EQ(found.program, program);
    EXPECT_NE(readFile(entry).find("Name=velmora x\n"), std::string::npos);

    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::Unchanged);

    // An older copy of the program, elsewhere, wrote it.
    std::string text = readFile(entry);
    const std::string exec = "Exec=\"" + program + "\"";
    // Needed before the replace below, which would throw if the Exec line were not found.
    ASSERT_NE(text.find(exec), std::string::npos) << text;
    // Only the quoted program path changes. The rest of the text stays, so the entry still counts
    // as the program's own and may be rewritten.
    text.replace(text.find(exec), exec.size(), "Exec=\"/opt/old velmora/velmora\"");
    // The temporary stream closes at the end of the statement, so the next call reads the complete
    // file.
    std::ofstream(entry) << text;
    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::Updated);
    ASSERT_TRUE(shell_platform::find_desktop_entry("net.velmorax", &found));
    EXPECT_EQ(found.program, program);

    // The user's own entry is left as it is.
    const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/usr/local/bin/mine\n";
    // The same id in the same place, but not written by the program, so it has to survive byte for
    // byte although it names another program.
    std::ofstream(entry) << own;
    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::Unchanged);
    EXPECT_EQ(readFile(entry), own);

    // An installed entry serves: none is made.
    fs::remove(entry);
    // This folder is in XDG_DATA_DIRS. The user's copy was removed first, so only the installed
    // entry can account for Unchanged.
    fs::create_directories(root_ / "system/applications");
    std::ofstream(root_ / "system/applications/net.velmorax.desktop") << own;
    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::Unchanged);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Toasts, AnEntryThatCannotBeWrittenFailsTheSetUp)
{
    startApplication();
    // The data folder is a file: nothing can be made beneath it.
    fs::remove_all(root_ / "data");
    // A plain file in place of the folder makes the write fail even for root, which changed
    // permissions would not.
    std::ofstream(root_ / "data") << "not a folder";
    EXPECT_EQ(toasts_.ensureShortcut(), WinToast::ShortcutOutcome::CreateFailed);
    WinToast::WinToastError error = WinToast::Ok;
    EXPECT_FALSE(toasts_.setUp(&error));
    EXPECT_EQ(error, WinToast::ShortcutFailed);
}

TEST_F(Toasts, ShowingNeedsASetUpAndAHandlerAndReleasesTheHandlerEitherWay)
{
    // Shared by both handlers below, so released adds up: 1 after the first refusal, 2 after the
    // second.
    auto events = std::make_shared<Events>();
    WinToast::WinToastError error = WinToast::Ok;
    EXPECT_EQ(toasts_.showToast(WinToastTemplate(), new RecordingHandler(events), &error), -1);
    EXPECT_EQ(error, WinToast::NotReady);
    EXPECT_EQ(events->released, 1);

    startReady();
    EXPECT_EQ(toasts_.showToast(WinToastTemplate(), nullptr, &error), -1);
    EXPECT_EQ(error, WinToast::BadHandler);

    // A relative image path does not compose, so this toast gets past the ready and handler checks
    // and fails on its content.
    WinToastTemplate broken(WinToastTemplate::ImageAndText01);
    broken.imagePath = "relative.png";
    EXPECT_EQ(toasts_.showToast(broken, new RecordingHandler(events), &error), -1);
    // The variable held BadHandler before, so the call did reset it. A caller has to look at the
    // returned -1 as well as the error to notice this failure.
    EXPECT_EQ(error, WinToast::Ok) << "content that does not compose has no code of its own";
    EXPECT_EQ(events->released, 2);
    EXPECT_TRUE(toasts_.records.empty());
    EXPECT_TRUE(daemon_->notifies().empty());
}

// Uses the server's own capability list, which holds "body-markup"; that is what makes the manager
// escape the body.
TEST_F(Toasts, ANotificationCarriesTitleBodyIconAndTheApplicationsEntry)
{
    startReady();
    // The file is never created: only its path travels to the server.
    toasts_.iconPath = (root_ / "velmorax.png").string();
    auto events = std::make_shared<Events>();
    const std::int64_t id = show("Incoming connection", "User '<Anna & Bob>' connected", events);
    ASSERT_GT(id, 0);
    const auto call = waitNotify(1);
    EXPECT_EQ(call.summary, "Incoming connection");
    // The server reads markup: the body is escaped for it.
    EXPECT_EQ(call.body, "User &apos;&lt;Anna &amp; Bob&gt;&apos; connected");
    EXPECT_EQ(call.desktop_entry, "net.velmorax");
    EXPECT_EQ(call.image_path, (root_ / "velmorax.png").string());
    EXPECT_EQ(call.urgency, 1);
    // The record stays after sending; it is what ties a later answer to the handler.
    EXPECT_EQ(toasts_.records.count(id), 1u);
}

TEST_F(Toasts, APlainTextServerGetsTheBodyAsItIs)
{
    // This list lacks "body-markup", so escaping would show the user literal entities. The body
    // must arrive unchanged.
    startReady("body actions");
    show("Information", "a <b> & c", std::make_shared<Events>());
    EXPECT_EQ(waitNotify(1).body, "a <b> & c");
}

// Urgency 1 is normal and 2 critical in the notification specification. Of the scenarios tried,
// "urgent" and "incomingCall" give 2.
TEST_F(Toasts, ScenariosSetTheUrgencyAndAnImageIsTheIcon)
{
    startReady();
    struct Case {
        const char* scenario;
        int urgency;
    } cases[] = {{"Default", 1}, {"urgent", 2}, {"incomingCall", 2}, {"alarm", 1}, {"reminder", 1}};
    // Counts the toasts shown so far, so each wait asks for its own Notify call and not an earlier
    // one.
    std::size_t n = 0;
    for (const Case& c : cases) {
        show("t", "m", std::make_shared<Events>(), [&](WinToastTemplate& t) { t.scenario = c.scenario; });
        EXPECT_EQ(waitNotify(++n).urgency, c.urgency) << c.scenario;
    }
    WinToastTemplate pictured(WinToastTemplate::ImageAndText02);
    pictured.setTextField("With picture", 0);
    pictured.imagePath = "/tmp/peer avatar.png";
    // Both pictures are set here to show that the toast's own image wins over the manager's icon.
    toasts_.iconPath = "/tmp/velmorax.png";
    ASSERT_GT(toasts_.showToast(pictured, new RecordingHandler(std::make_shared<Events>())), 0);
    const auto call = waitNotify(++n);
    EXPECT_EQ(call.summary, "With picture");
    EXPECT_EQ(call.image_path, "/tmp/peer avatar.png");
}

TEST_F(Toasts, TheUsersClickAndButtonsReachTheHandler)
{
    startReady();
    auto clicked = std::make_shared<Events>();
    const std::int64_t first = show("Click me", "body", clicked);
    // The server numbers notifications itself, so its id is taken from the recorded call and not
    // from the value show returned.
    const auto call1 = waitNotify(1);
    auto pressed = std::make_shared<Events>();
    const std::int64_t second = show("Call", "from Anna", pressed, [](WinToastTemplate& t) {
        t.addAction("Accept");
        t.addAction("Decline");
    });
    const auto call2 = waitNotify(2);
    ASSERT_FALSE(keyOf(call2, "Decline").empty()) << "the buttons were not sent";
    ASSERT_FALSE(keyOf(call2, "Accept").empty());

    // "default" is the action key a server sends when the notification itself is clicked and not
    // one of its buttons.
    daemon_->invoke(call1.server_id, "default");
    ASSERT_TRUE(eventually([&] { return clicked->activated == 1; })) << "the click never reached the handler";
    EXPECT_TRUE(clicked->actions.empty());
    // An answered toast is only marked retired at first; its record is erased when another one
    // retires.
    EXPECT_TRUE(toasts_.records.at(first).retired);

    daemon_->invoke(call2.server_id, keyOf(call2, "Decline"));
    ASSERT_TRUE(eventually([&] { return pressed->actions.size() == 1; })) << "the button never reached the handler";
    // Decline was added second, so its index is 1. A button press does not count as a plain
    // activation as well.
    EXPECT_EQ(pressed->actions[0], 1);
    EXPECT_EQ(pressed->activated, 0);
    // The first, retired, is forgotten when the next toast retires.
    EXPECT_EQ(toasts_.records.count(first), 0u);
    EXPECT_TRUE(toasts_.records.at(second).retired);
    // Erasing the record also destroyed its handler.
    EXPECT_EQ(clicked->released, 1);

    // An answer to a forgotten toast reaches nobody.
    toasts_.activate(first, 0);
    toasts_.activate(12345, -1);
    EXPECT_EQ(clicked->activated, 1);
    EXPECT_TRUE(clicked->actions.empty());
}

TEST_F(Toasts, WithdrawingOneAnUnknownOneAndAll)
{
    startReady();
    const std::int64_t a = show("a", "", std::make_shared<Events>());
    const std::int64_t b = show("b", "", std::make_shared<Events>());
    const std::int64_t c = show("c", "", std::make_shared<Events>());
    // Waits until the server has all three, so each has a server id to compare the later close
    // calls with.
    const auto calls = std::vector<toast_test::notify_call>{waitNotify(1), waitNotify(2), waitNotify(3)};

    EXPECT_FALSE(toasts_.withdrawToast(a ^ b ^ c ^ 1)) << "an id never shown";
    EXPECT_EQ(toasts_.records.size(), 3u);
    EXPECT_TRUE(toasts_.withdrawToast(b));
    // The record went with the first withdrawal, so a second one finds nothing and reports false.
    EXPECT_FALSE(toasts_.withdrawToast(b)) << "already withdrawn";
    ASSERT_TRUE(eventually([&] { return daemon_->closes().size() == 1; }));
    EXPECT_EQ(daemon_->closes()[0], calls[1].server_id);
    EXPECT_EQ(toasts_.records.size(), 2u);

    toasts_.withdrawAll();
    EXPECT_TRUE(toasts_.records.empty());
    // Three in all: the earlier close of b plus a and c. A second close of b would spoil the list
    // compared below.
    ASSERT_TRUE(eventually([&] { return daemon_->closes().size() == 3; }));
    auto closed = daemon_->closes();
    // The order in which withdrawAll closes toasts is left open. The expected ids are ascending
    // already, as the server counts up with each Notify.
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<int>{calls[0].server_id, calls[1].server_id, calls[2].server_id}));
}

TEST_F(Toasts, AnExpiredToastIsWithdrawnAndReportedAsTimedOut)
{
    startReady();
    auto expiring = std::make_shared<Events>();
    auto lasting = std::make_shared<Events>();
    // Only this toast gets an expiry, of one millisecond; the other shows that expiry touches
    // nobody else.
    const std::int64_t id = show("soon gone", "", expiring, [](WinToastTemplate& t) { t.expirationMs = 1; });
    show("stays", "", lasting);
    const auto call = waitNotify(1);
    // The expiry is handled while eventually runs the main context; nothing happens during plain
    // waiting.
    ASSERT_TRUE(eventually([&] { return expiring->dismissed.size() == 1; })) << "the toast never expired";
    EXPECT_EQ(expiring->dismissed[0], IWinToastHandler::TimedOut);
    ASSERT_TRUE(eventually([&] { return !daemon_->closes().empty(); }));
    EXPECT_EQ(daemon_->closes(), std::vector<int>{call.server_id});
    // Expiry retires the toast just as an answer does, so its record is still there to look at.
    EXPECT_TRUE(toasts_.records.at(id).retired);
    EXPECT_TRUE(lasting->dismissed.empty());
}

TEST_F(Toasts, OnlyTheNewest64AreRecorded)
{
    startReady();
    auto first = std::make_shared<Events>();
    const std::int64_t oldest = show("0", "", first);
    // With the one above this makes 65 toasts, one more than is kept, so exactly the oldest is
    // dropped and its handler released.
    for (int i = 1; i <= 64; ++i)
        ASSERT_GT(show(std::to_string(i), "", std::make_shared<Events>()), 0);
    EXPECT_EQ(toasts_.records.size(), WinToast::kMaxRecords);
    EXPECT_EQ(toasts_.records.count(oldest), 0u);
    EXPECT_EQ(first->released, 1);
}

}  // namespace
