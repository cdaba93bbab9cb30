// The toast manager on GNotification. A toast's content is composed into
// its template document first, then read back as a notification: the first
// text is the title, the others the body, the buttons answer through the
// application action kActionName with (toast id, index).
#include "toast/wintoast.h"

#include <glib.h>
#include <libxml/tree.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/platform/notification.h"

namespace WinToastLib {

namespace {

using shell_platform::desktop_notice;
using shell_platform::notice_priority;

// The manager whose answers the application action delivers.
std::atomic<WinToast*> g_actionOwner{nullptr};

// libxml2 returns a newly allocated buffer with the text of the node and everything below it. It
// is copied so that it can be released here with xmlFree.
std::string contentOf(xmlNodePtr node)
{
    xmlChar* text = xmlNodeGetContent(node);
    std::string out = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return out;
}

// A missing attribute and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string attributeOf(xmlNodePtr node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string out = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return out;
}

// The match is exact and case-sensitive; anything else, including the record's initial "Default",
// gives normal priority.
notice_priority priorityOf(const std::string& scenario)
{
    if (scenario == "urgent" || scenario == "incomingCall")
        return notice_priority::urgent;
    if (scenario == "alarm" || scenario == "reminder")
        return notice_priority::high;
    return notice_priority::normal;
}

// The notification a composed document shows. The reply box has no
// counterpart on the desktop and is left out with its "Reply" button.
void readNotice(xmlDocPtr doc, desktop_notice* notice)
{
    // The first text becomes the title even when empty; empty later ones are dropped so the body
    // has no blank lines. "Mail", "", "Hello" gives the title "Mail" and the body "Hello". An
    // attribution comes last because it was appended last.
    for (std::size_t i = 0; xmlNodePtr text = Util::elementAt(doc, "text", i); ++i) {
        const std::string line = contentOf(text);
        if (i == 0) {
            notice->title = line;
        } else if (!line.empty()) {
            if (!notice->body.empty())
                notice->body += '\n';
            notice->body += line;
        }
    }
    for (std::size_t i = 0; xmlNodePtr action = Util::elementAt(doc, "action", i); ++i) {
        const std::string arguments = attributeOf(action, "arguments");
        if (arguments == "action=reply")
            continue;
        // The number comes from the arguments, not from the position in this loop, so skipping the
        // reply button does not renumber the others.
        notice->buttons.emplace_back(attributeOf(action, "content"),
                                     static_cast<int>(std::strtol(arguments.c_str(), nullptr, 10)));
    }
    for (std::size_t i = 0; xmlNodePtr image = Util::elementAt(doc, "image", i); ++i) {
        const std::string src = attributeOf(image, "src");
        // The template's empty placeholder is passed over, so a hero image can serve as the icon
        // when the first image has no source. With no source at all the icon stays empty and
        // showToast uses iconPath.
        if (!src.empty()) {
            notice->icon = src;
            break;
        }
    }
    notice->priority = priorityOf(attributeOf(Util::elementAt(doc, "toast"), "scenario"));
}

// A positive id no record holds.
std::int64_t newToastId(const std::map<std::int64_t, ToastRecord>& records)
{
    for (;;) {
        std::uint64_t bits = 0;
        // RAND_bytes returns 1 on success; otherwise two 32-bit values from GLib fill the 64 bits.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1)
            bits = (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int();
        // Clearing the top bit keeps the id from being negative, which leaves -1 free as
        // showToast's failure result. Zero and ids already recorded are drawn again.
        const auto id = static_cast<std::int64_t>(bits & 0x7FFFFFFFFFFFFFFFull);
        if (id > 0 && !records.count(id))
            return id;
    }
}

// Sending and withdrawing both build the id here; a notification can be withdrawn only under the
// id it was sent with.
std::string noticeId(std::int64_t id) { return "velmora-toast-" + std::to_string(id); }

// What an expiry timer carries. It holds the toast's id rather than a pointer to its record, so
// expire looks the record up afresh.
struct ExpiryCall {
    WinToast* manager;
    std::int64_t id;
};

}  // namespace

WinToast* WinToast::threadInstance()
{
    // The constructor is protected, so the object is made with new inside the class. The thread's
    // storage owns it and destroys it when the thread ends; callers must not delete it.
    thread_local std::unique_ptr<WinToast> manager(new WinToast());
    return manager.get();
}

WinToast::~WinToast()
{
    withdrawAll();
    // withdrawAll leaves the records alone when the platform is unavailable. They must still go,
    // because their timers hold a pointer to this manager.
    while (!records.empty())
        forget(records.begin());
    WinToast* self = this;
    // The action is taken off only if this manager was the last to bind it; one bound later by
    // another manager stays in place.
    if (actionBound && g_actionOwner.compare_exchange_strong(self, nullptr))
        shell_platform::unbind_notice_action(kActionName);
}

bool WinToast::platformAvailable() { return shell_platform::notifications_available(); }

bool WinToast::setUp(WinToastError* error)
{
    // Cleared first, so a repeated set-up that fails leaves the manager not ready even if an
    // earlier one passed.
    ready = false;
    auto fail = [error](WinToastError e) {
        if (error)
            *error = e;
        return false;
    };
    if (error)
        *error = Ok;
    if (!platformAvailable())
        return fail(PlatformMissing);
    if (userModelId.empty() || applicationName.empty())
        return fail(IdentityMissing);
    // Notification servers name the sender by the application's id: a
    // foreign id would put our toasts under another program, and a desktop
    // entry made for it would stand in for that program's own.
    if (userModelId != shell_platform::running_application_id())
        return fail(IdentityRejected);
    // Failures are the negative outcomes; the scoped enum needs the cast to be compared with zero.
    if (static_cast<std::int32_t>(ensureShortcut()) < 0)
        return fail(ShortcutFailed);
    bindAction();
    ready = true;
    return true;
}

void WinToast::bindAction()
{
    // The callback holds a plain pointer to this manager, which is why the destructor has to
    // unbind it. Ownership is recorded only when binding succeeds.
    if (shell_platform::bind_notice_action(kActionName, [this](std::int64_t id, int index) { activate(id, index); })) {
        g_actionOwner = this;
        actionBound = true;
    }
}

WinToast::ShortcutOutcome WinToast::ensureShortcut()
{
    // Repeats checks made by setUp, because this method is public and can be called without it.
    if (userModelId.empty() || applicationName.empty())
        return ShortcutOutcome::IdentityMissing;
    if (!platformAvailable())
        return ShortcutOutcome::PlatformMissing;
    const std::string program = shell_platform::program_path();
    shell_platform::desktop_entry_found found;
    if (shell_platform::find_desktop_entry(userModelId, &found)) {
        // Only the entry this program wrote is ours to change; an installed
        // or a user's own entry stays as it is.
        const bool stale = found.ours && found.path == shell_platform::user_desktop_entry_path(userModelId) &&
                           found.program != program;
        // An entry is rewritten only if it is ours, lies at the user's path and names another
        // program, as after the program has moved.
        if (!stale)
            return ShortcutOutcome::Unchanged;
        return shell_platform::write_desktop_entry(userModelId, applicationName, program)
                   ? ShortcutOutcome::Updated
                   : ShortcutOutcome::CreateFailed;
    }
    return shell_platform::write_desktop_entry(userModelId, applicationName, program) ? ShortcutOutcome::Created
                                                                                     : ShortcutOutcome::CreateFailed;
}

std::int64_t WinToast::showToast(const WinToastTemplate& toast, IWinToastHandler* handler, WinToastError* error)
{
    // Taken over before any check, so each early return also destroys the handler. A null handler
    // is caught further down as BadHandler.
    std::shared_ptr<IWinToastHandler> owned(handler);
    auto fail = [error](WinToastError e) -> std::int64_t {
        if (error)
            *error = e;
        return -1;
    };
    if (error)
        *error = Ok;
    if (!ready)
        return fail(NotReady);
    if (!owned)
        return fail(BadHandler);

    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(getTemplateContent(toast.templateType), xmlFreeDoc);
    if (!doc || FAILED(composeToastXml(doc.get(), toast)))
        return -1;
    desktop_notice notice;
    readNotice(doc.get(), &notice);
    if (notice.icon.empty())
        notice.icon = iconPath;
    const std::int64_t id = newToastId(records);
    notice.id = noticeId(id);
    notice.action = kActionName;
    notice.toast = id;
    // Sent before anything is recorded, so a failed send leaves neither a record nor a timer
    // behind.
    if (!shell_platform::send_notice(notice))
        return fail(NotShown);

    ToastRecord& record = records[id];
    record.handler = std::move(owned);
    record.order = ++shown;
    if (toast.expirationMs > 0) {
        // The timer takes an unsigned int while the record holds 64 bits. Longer times are capped
        // at 4294967295 ms, about 49 days, instead of wrapping round to a short one.
        const guint ms = toast.expirationMs > G_MAXUINT ? G_MAXUINT : static_cast<guint>(toast.expirationMs);
        record.expiryTimer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, ms,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<ExpiryCall*>(data);
                call->manager->expire(call->id);
                // GLib drops the source after this return; the destroy callback then frees the
                // ExpiryCall, as it also does when forget removes the timer early.
                return G_SOURCE_REMOVE;
            },
            new ExpiryCall{this, id}, [](gpointer data) { delete static_cast<ExpiryCall*>(data); });
    }
    // The map is sorted by random id, so the oldest record has to be searched for by order. The
    // 65th toast pushes out the one shown first; its notification is not withdrawn, but later
    // answers to it are ignored.
    while (records.size() > kMaxRecords) {
        auto oldest = records.begin();
        for (auto it = records.begin(); it != records.end(); ++it)
            if (it->second.order < oldest->second.order)
                oldest = it;
        forget(oldest);
    }
    return id;
}

// Removes a pending timer before the record goes. The iterator is invalid afterwards, and the
// handler dies here unless someone else still holds it.
void WinToast::forget(std::map<std::int64_t, ToastRecord>::iterator it)
{
    if (it->second.expiryTimer)
        g_source_remove(it->second.expiryTimer);
    records.erase(it);
}

void WinToast::retireToast(std::int64_t id)
{
    // Records retired by earlier events are dropped now, so normally just the latest one stays.
    // The next iterator is taken first because forget erases the current one.
    for (auto it = records.begin(); it != records.end();) {
        auto next = std::next(it);
        if (it->second.retired)
            forget(it);
        it = next;
    }
    auto it = records.find(id);
    if (it == records.end())
        return;
    it->second.retired = true;
    // An answered toast must not expire as well, so its timer ends here.
    if (it->second.expiryTimer) {
        g_source_remove(it->second.expiryTimer);
        it->second.expiryTimer = 0;
    }
}

void WinToast::expire(std::int64_t id)
{
    auto it = records.find(id);
    if (it == records.end())
        return;
    // The timer is ending: its source must not be removed again.
    it->second.expiryTimer = 0;
    // This copy keeps the handler alive through its own callback, even if that callback withdraws
    // the toast and erases the record.
    std::shared_ptr<IWinToastHandler> handler = it->second.handler;
    shell_platform::withdraw_notice(noticeId(id));
    // Retired before the handler runs, so an answer arriving from now on is ignored.
    retireToast(id);
    handler->onDismissed(IWinToastHandler::TimedOut);
}

void WinToast::activate(std::int64_t id, int index)
{
    auto it = records.find(id);
    // Each toast delivers one event: a second click, or a click after expiry, ends here.
    if (it == records.end() || it->second.retired)
        return;
    std::shared_ptr<IWinToastHandler> handler = it->second.handler;
    retireToast(id);
    if (index < 0)
        handler->onActivated();
    else
        handler->onActivatedWithAction(index);
}

// Withdrawing tells the handler nothing. While the platform is unavailable the record is kept, so
// a later call can still withdraw the toast.
bool WinToast::withdrawToast(std::int64_t id)
{
    if (!ready)
        return false;
    auto it = records.find(id);
    if (it == records.end() || !platformAvailable())
        return false;
    shell_platform::withdraw_notice(noticeId(id));
    forget(it);
    return true;
}

void WinToast::withdrawAll()
{
    if (!platformAvailable())
        return;
    // Each pass erases the first record, which is what ends the loop.
    while (!records.empty()) {
        shell_platform::withdraw_notice(noticeId(records.begin()->first));
        forget(records.begin());
    }
}

}  // namespace WinToastLib
