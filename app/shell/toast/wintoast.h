// The toast manager: puts toasts on the desktop as GNotifications of the
// running GApplication (shown by the session's notification server), keeps
// a record of each shown toast, forwards the user's answer to the toast's
// handler and withdraws toasts.
//
// Threads: one manager per thread (threadInstance). Set-up, showing,
// withdrawing and the toast events all run on the thread that owns the
// GApplication's main context (the GTK main thread); nothing here locks.
// Events that arrive after the manager is gone reach nobody: the manager
// takes its action off the application when it is destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "toast/toast_template.h"

namespace WinToastLib {

// Receives the events of one toast. The manager owns the handler from the
// moment showToast is called.
class IWinToastHandler {
public:
    enum WinToastDismissalReason { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };
    virtual ~IWinToastHandler() = default;
    // The text typed into the toast's reply box (never sent here: the
    // desktop offers no reply box).
    virtual void onActivatedWithReply(std::string reply) const = 0;
    // A button was pressed: its index.
    virtual void onActivatedWithAction(int actionIndex) const = 0;
    // The toast's body was clicked.
    virtual void onActivated() const = 0;
    // The toast ended without an answer; TimedOut when it expired.
    virtual void onDismissed(WinToastDismissalReason state) const = 0;
    virtual void onFailed() const = 0;
};

// One shown toast.
struct ToastRecord {
    std::shared_ptr<IWinToastHandler> handler; // its events' receiver
    std::uint64_t order = 0;                   // when it was shown (rises)
    unsigned expiryTimer = 0;                  // main-loop source of its expiry; 0: none
    bool retired = false;                      // one of its events arrived
};

class WinToast {
public:
    enum WinToastError : std::int32_t {
        Ok = 0,               // no error
        NotReady = 1,         // showToast before a successful set-up
        PlatformMissing = 2,  // no running application with a session-bus connection
        ShortcutFailed = 3,   // the desktop entry could not be made
        IdentityRejected = 4, // userModelId is not the running application's id
        IdentityMissing = 5,  // applicationName or userModelId empty
        BadHandler = 6,       // no handler given
        NotShown = 7,         // the notification could not be sent
    };
    // Negative values are failures.
    enum class ShortcutOutcome : std::int32_t {
        Unchanged = 0,
        Updated = 1,          // ours named another program: rewritten
        Created = 2,
        IdentityMissing = -1, // a name is empty
        PlatformMissing = -2, // no running application with a session bus
        ComFailed = -3,       // kept for the shape; not returned here
        CreateFailed = -4,    // the file could not be written
    };
    // At most this many toasts are recorded; showing one more forgets the
    // oldest (no dismissal is reported by the desktop, so records of toasts
    // the user closed would otherwise pile up).
    static constexpr std::size_t kMaxRecords = 64;
    // The application action that carries a toast's answer: its target is
    // (toast id, button index), index -1 for a click on the body.
    static constexpr const char* kActionName = "velmora-toast";

    virtual ~WinToast();

    // The calling thread's manager, made on its first call.
    static WinToast* threadInstance();
    // A GApplication is registered and has a session-bus connection.
    static bool platformAvailable();
    // Version tests of the toast platform: every desktop passes them.
    static bool hasModernToasts() { return true; }
    static bool isBuild14393OrLater() { return true; }

    // Clears ready, then checks the platform, the names, that userModelId is
    // the running application's id and (only then) the desktop entry; true
    // and ready when all passed, else false with the error (PlatformMissing,
    // IdentityMissing, IdentityRejected, ShortcutFailed) in *error when
    // given.
    virtual bool setUp(WinToastError* error = nullptr);
    virtual bool isReady() const { return ready; }
    // Shows the toast; its id (positive), or -1 with *error NotReady,
    // BadHandler, NotShown, or Ok when its content could not be composed.
    // The handler is owned from the call on, also when it fails.
    virtual std::int64_t showToast(const WinToastTemplate& toast, IWinToastHandler* handler,
                                   WinToastError* error = nullptr);
    // Takes the toast off the desktop and forgets it; false when not ready
    // or the id is not recorded.
    virtual bool withdrawToast(std::int64_t id);
    // Takes every recorded toast off the desktop and forgets them.
    virtual void withdrawAll();
    // Makes sure applications/<userModelId>.desktop exists in the data
    // folders: created in XDG_DATA_HOME when missing, rewritten when the one
    // this program made names another program, else unchanged.
    virtual ShortcutOutcome ensureShortcut();

    // Answers reaching the manager (from the application action, or a test):
    // index -1 is a click on the body, else the pressed button. Ids not
    // recorded, or already answered, are ignored.
    void activate(std::int64_t id, int index);

    bool ready = false;
    std::string applicationName; // the desktop entry's Name
    std::string userModelId;     // the application id ("net.velmorax")
    std::string iconPath;        // icon of toasts that carry no image; may be empty
    std::map<std::int64_t, ToastRecord> records;

protected:
    WinToast() = default;

private:
    void retireToast(std::int64_t id);
    void expire(std::int64_t id);
    void forget(std::map<std::int64_t, ToastRecord>::iterator it);
    void bindAction();

    std::uint64_t shown = 0; // toasts shown so far (orders the records)
    bool actionBound = false;
};

}  // namespace WinToastLib
