// Notices go out as two-line toasts; the tray's balloon takes every notice
// no toast carries (no session bus, a set-up or a show that failed), so a
// notice is never lost without trace.
#define G_LOG_DOMAIN "velmora-notify"
#include "notify/notifications.h"

#include <glib.h>

#include "dialogs/dialog_texts.h"
#include "toast/wintoast.h"
#include "tray/tray_icon.h"

using dialog_texts::translated;

namespace {

// The toasts of this service ask nothing of the user: their answers end
// here.
class CustomHandler : public WinToastLib::IWinToastHandler {
public:
    void onActivatedWithReply(std::string) const override {}
    void onActivatedWithAction(int) const override {}
    void onActivated() const override {}
    void onDismissed(WinToastDismissalReason) const override {}
    void onFailed() const override {}
};

}  // namespace

std::shared_ptr<Notifications> Notifications::instance()
{
    // The constructor is private, so std::make_shared could not reach it; new inside this member
    // can. The static local is initialised once even when several threads make the first call
    // together.
    static const std::shared_ptr<Notifications> one(new Notifications());
    return one;
}

int Notifications::initialize()
{
    using WinToastLib::WinToast;
    // Leaving here skips setUp(), so show() later finds the manager not ready and uses the
    // balloon.
    if (!WinToast::platformAvailable()) {
        g_message("no session bus for desktop notifications: notices go to the tray");
        return 0;
    }
    WinToast* toasts = WinToast::threadInstance();
    // The public fields are read here, so the caller must fill them before initialize(); show()
    // does not look at them again.
    toasts->applicationName = app_name;
    toasts->userModelId = app_user_model_id;
    toasts->iconPath = icon_path;
    WinToast::WinToastError error = WinToast::Ok;
    if (!toasts->setUp(&error))
        g_message("desktop notifications could not be set up (error %d): notices go to the tray",
                  static_cast<int>(error));
    return 0;
}

void Notifications::show(const Glib::ustring& title, const Glib::ustring& message)
{
    using WinToastLib::WinToast;
    // The manager belongs to the calling thread, so show() has to run on the thread that ran
    // initialize() to find the set-up done there.
    WinToast* toasts = WinToast::threadInstance();
    if (toasts->isReady()) {
        WinToastLib::WinToastTemplate toast(WinToastLib::WinToastTemplate::Text02);
        toast.setTextField(title.raw(), 0);
        toast.setTextField(message.raw(), 1);
        WinToast::WinToastError error = WinToast::Ok;
        // A result of 0 or more ends the notice here; a negative one falls through to the balloon,
        // so a notice takes one road, not both.
        if (toasts->showToast(toast, new CustomHandler, &error) >= 0)
            return;
        g_message("a desktop notification was not shown (error %d): it goes to the tray", static_cast<int>(error));
    }
    ZUMenu::instance()->show_balloon(title.raw(), message.raw());
}

Glib::ustring Notifications::user_message(const char* prefix_key, const char* postfix_key,
                                          const char* postfix_fallback, const Glib::ustring& name,
                                          const Glib::ustring& source)
{
    // A key that comes back unchanged is how an unknown text shows itself. With no catalogue,
    // "User_is_busy_prefix" returns as it is, both words are replaced, and Anna on Screen 2 gives
    // "User 'Anna' is busy. Source: Screen 2".
    Glib::ustring prefix = translated(prefix_key);
    Glib::ustring postfix = translated(postfix_key);
    // Only the prefix tells whether the catalogue knows these keys.
    if (prefix == prefix_key) {
        prefix = "User";
        postfix = postfix_fallback;
    }
    return prefix + " '" + name + "' " + postfix + ". " + translated("Source") + ": " + source;
}

void Notifications::user_connected(const Glib::ustring& name, const Glib::ustring& source)
{
    show(translated("Incoming connection"),
         user_message("User_connected_prefix", "User_connected_postfix", "connected", name, source));
}

void Notifications::user_disconnected(const Glib::ustring& name, const Glib::ustring& source,
                                      const Glib::ustring& reason)
{
    Glib::ustring message =
        user_message("User_disconnected_prefix", "User_disconnected_postfix", "disconnected", name, source);
    // user_message() ends without a full stop, so the separator is added only with a reason:
    // "Source: Main channel. Connection timed out".
    if (!reason.empty())
        message += ". " + reason;
    show(translated("Information"), message);
}

void Notifications::user_busy(const Glib::ustring& name, const Glib::ustring& source)
{
    show(translated("Information"),
         user_message("User_is_busy_prefix", "User_is_busy_postfix", "is busy", name, source));
}

void Notifications::identity_refused(const Glib::ustring& name)
{
    // The whole sentence, placeholder included, is the catalogue key, so changing its wording here
    // loses the existing translations.
    Glib::ustring message = translated("User '%s' was refused because its key changed");
    const Glib::ustring::size_type at = message.find("%s");
    // The name is put in by replacement, not by a printf call, so a '%' inside it stays plain
    // text. A translation without "%s" is shown as it stands, without the name.
    if (at != Glib::ustring::npos)
        message.replace(at, 2, name);
    show(translated("Information"), message);
}
