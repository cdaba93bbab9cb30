/*
 * Runs one modal update window as a state machine: set_state paints a state and, for checking and
 * downloading, queues the HTTP request whose id is kept in request_id. Replies and progress arrive
 * on the HTTP client's thread and are posted to the GUI thread, where update_state_for_reply picks
 * the next state. The open download file is shared by the click handlers, the request and the
 * reply handler, so a running request is cancelled before the file closes, and the file closes
 * before it is removed. own_download outlives a single dialog, so a later dialog of the same
 * process can still recognise an earlier one's file.
 */
#include "windows/update_dialog.h"

#include <giomm/appinfo.h>
#include <glibmm/convert.h>
#include <glibmm/markup.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/app_info.h"
#include "base/system_info.h"
#include "base/text_utils.h"
#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "settings/storage.h"
#include "window/window_factory.h"
#include "windows/gui_thread.h"
#include "windows/update_manifest.h"

namespace {

using dialog_texts::translated;

// Pictures: hourglass, question mark, information sign; shown at 64 x 64.
constexpr uint32_t picture_wait = 158, picture_question = 157, picture_info = 193;
constexpr int32_t picture_side = 64;
// Upper bound for the label's natural width. run() sets it together with line wrapping, so a long
// sentence breaks instead of widening the window.
constexpr int message_width_chars = 48;

// Takes the untranslated text, which callers mark with N_, and looks it up here; handing in
// translated text would look it up twice.
Glib::ustring try_manually(const char* what)
{
    return translated(what) + ". " + translated("Please try to do update manually") + ".";
}

Glib::ustring downloading_text(const std::string& received_kb, const std::string& total_kb)
{
    return translated("Downloading update file") + ": " + received_kb + " / " + total_kb + " kB" + "\n" +
           translated("Please wait") + "...";
}

// Why the download file was not made (errno of DiskIO::create_new), or ""
// when no reason is worth more than the failed state's text.
Glib::ustring refused_download_text(int error, const std::string& path)
{
    // For "/home/u/update.deb" the folder is "/home/u" and the name "update.deb". Without a slash,
    // npos + 1 wraps to 0, so the substr below yields the whole path as the name.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    Glib::ustring reason;
    if (error == EEXIST)
        reason = translated("A file of the download's name is already there") + ": " + path.substr(slash + 1);
    else if (error == EPERM)
        reason = translated("Other users can write into this folder");
    else
        return {};
    return translated("The update cannot be downloaded into the folder") + ": " + folder + ".\n" + reason + ".";
}

// The download file this run made, while it is still at its name: only
// that file is ever deleted or made anew by the dialog. Anything else in its
// place (a link, another's file) is left alone and refuses the download.
struct OwnDownload {
    // Device and inode number together identify a file independently of its path;
    // remove_own_download compares both.
    dev_t device = 0;
    ino_t inode = 0;
    // While false, the two numbers above mean nothing and no file is removed.
    bool known = false;
} own_download;

void remember_download(FILE* file)
{
    struct stat st {};
    // Asks the open descriptor, not the path, so the record describes the file that was created
    // even if its name has changed since. A null file or a failed fstat leaves nothing known.
    own_download.known = file && ::fstat(::fileno(file), &st) == 0;
    own_download.device = st.st_dev;
    own_download.inode = st.st_ino;
}

void remove_own_download(const std::string& path)
{
    struct stat st {};
    // lstat looks at a link itself rather than its target, so a link at this path fails the
    // regular-file test and stays.
    if (own_download.known && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == own_download.device && st.st_ino == own_download.inode)
        DiskIO().remove(path);
    // Forgotten whether or not something was removed, so a second call does nothing until
    // remember_download records another file.
    own_download.known = false;
}

}  // namespace

UpdateDialog::UpdateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraDialog(cobject)
{
    // The builder document must hold all five ids with matching widget types; the buttons are used
    // right after the lookup.
    builder->get_widget("message_label", message_label);
    builder->get_widget("download_progress", download_progress);
    builder->get_widget("update_button", update_button);
    builder->get_widget("cancel_button", cancel_button);
    builder->get_widget("icon_image", icon_image);
    update_button->set_label(translated("Update"));
    cancel_button->set_label(translated("Cancel"));
    update_button->signal_clicked().connect(sigc::mem_fun(*this, &UpdateDialog::on_update_clicked));
    cancel_button->signal_clicked().connect(sigc::mem_fun(*this, &UpdateDialog::on_cancel_clicked));
}

UpdateDialog::~UpdateDialog()
{
    // Covers a dialog destroyed before run() reached its own clean-up. The request goes first
    // because the client writes through the file closed next.
    cancel_request();
    close_output_file();
}

std::string UpdateDialog::download_path()
{
    // The extension comes from the build, not from the manifest, so the click, cancel and progress
    // handlers compute the same path without storing it.
    return VelmoraAppPath().file_path(update_file_name, update_build_type);
}

int UpdateDialog::run()
{
    const auto web = ZTWeb::instance();
    // Needs a dialog already owned by a shared_ptr. This local reference also keeps the object
    // alive through the modal loop, even when a click handler dismisses the window.
    const std::shared_ptr<IZTWeb> self = shared_from_this();
    // Registered before the first state is entered, because the checking state queues a request at
    // once and its reply must find a listener.
    web->add_listener(self);
    message_label->set_line_wrap(true);
    message_label->set_max_width_chars(message_width_chars);
    set_title(translated("Information"));

    // A successful manifest reply with a newer version opens the question directly, without a
    // second request. check_manifest also fills the offer fields that the question and the
    // download use.
    int first = state_checking;
    if (reply.status == 0 && reply.kind == ZTWeb::kind_manifest && reply.response_code == 200 &&
        check_manifest(reply, major, minor, method, url, sha256, type) == 1)
        first = state_new_version;
    if (!set_state(first))
        set_state(state_failed);

    const int response = VelmoraDialog::run();
    // Closed while a transfer runs: it ends before its file closes, so no
    // byte lands in a closed file. The file stays for the next start.
    cancel_request();
    close_output_file();
    web->remove_listener(self);
    return response;
}

// Sets every widget on each call, so nothing of the previous state remains. The message comes
// translated, while the button labels are translated here. With markup true, the caller must have
// escaped the variable text.
void UpdateDialog::show_texts(uint32_t picture, const Glib::ustring& message, bool markup, bool update_shown,
                              const char* update_label, const char* cancel_label, bool progress_shown)
{
    set_image_from_inline(icon_image, load_png_resource(picture), picture_encoded, picture_side, picture_side);
    // A plain set turns the markup of an earlier state off.
    message_label->set_text(message);
    if (markup)
        message_label->set_markup(message);
    update_button->set_label(translated(update_label));
    update_button->set_visible(update_shown);
    cancel_button->set_label(translated(cancel_label));
    download_progress->set_visible(progress_shown);
}

bool UpdateDialog::set_state(int n)
{
    const VelmoraAppInfo info;
    switch (n) {
    case state_checking:
        show_texts(picture_wait, translated("Checking for updates") + ". " + translated("Please wait") + "...", false,
                   false, "Update", "Cancel", false);
        request_id = request_update_manifest();
        break;
    case state_new_version:
        // The translated pieces are escaped: only the joining tags are markup.
        show_texts(picture_question,
                   Glib::Markup::escape_text(translated("There is new application version")) + ": <b>" +
                       std::to_string(major) + "." + std::to_string(minor) + "</b>.\n" +
                       Glib::Markup::escape_text(translated("Would you like to download application update now?")),
                   true, true, "Yes", "No", false);
        break;
    case state_downloading: {
        // Worked out before any widget changes: a refusal returns with the earlier state still on
        // screen and in the state field.
        const auto address = update_download_address(method, url);
        if (!output_file || !address)
            return false;
        show_texts(picture_wait, downloading_text("0", "0"), false, false, "Update", "Cancel", true);
        download_progress->set_fraction(0.0);
        download_progress->set_text("0 %");
        // A "link" address gets the real processor, application id and version. The cloud-drive
        // methods get the plain "AMD64", "Mozilla" and "5.0" instead.
        const bool detailed = address->detailed_agent;
        request_id = ZTWeb::instance()->request(
            ZTWeb::kind_download, output_file, address->url, "", "", update_build_os,
            detailed ? processor_description(true) : update_build_cpu, detailed ? info.app_id() : "Mozilla",
            detailed ? info.version_text(false) : "5.0", "", "", "", info.user_agent(detailed));
        break;
    }
    case state_downloaded:
        show_texts(picture_question,
                   translated("The update file successfully downloaded") + ". " +
                       translated("Would you like to install update now?"),
                   false, true, "Yes", "No", false);
        break;
    // Paints nothing because the window closes right after; only the number is recorded, for
    // whoever holds the dialog after its run.
    case state_installing:
        break;
    case state_up_to_date:
        show_texts(picture_info, translated("Current application version is actual") + ".", false, false, "Update",
                   "Ok", false);
        break;
    case state_internet_problem:
        show_texts(picture_info, try_manually(N_("Problems with Internet")), false, false, "Update", "Ok", false);
        break;
    case state_server_unreachable:
        show_texts(picture_info, try_manually(N_("Failed to establish connection with the update server")), false,
                   false, "Update", "Ok", false);
        break;
    default:
        // Reached for 9 itself and for any unknown number, so set_state stores no value outside 1
        // to 9.
        n = state_failed;
        show_texts(picture_info, try_manually(N_("Failed on update the application")), false, false, "Update", "Ok",
                   false);
        break;
    }
    // Written last, so until here the field still names the state being left.
    state = n;
    return true;
}

void UpdateDialog::on_update_clicked()
{
    // One button answers two questions: download in state 2, install in state 4. In other states a
    // click does nothing.
    if (state == state_new_version) {
        close_output_file();
        // Only this build's package type names the file: a manifest's
        // "type" never becomes a path.
        if (to_lower_copy(type) != update_build_type) {
            set_state(state_failed);
            return;
        }
        // A new file: no link is followed and no file reused, so nothing
        // put in the download's place is ever written.
        const std::string path = download_path();
        // Clears the name when an earlier dialog of this run left its download there; create_new
        // would refuse the name otherwise.
        remove_own_download(path);
        output_file = DiskIO().create_new(path);
        if (!output_file) {
            // Saved first, since the logging and widget calls that follow may change errno.
            const int error = errno;
            g_warning("update: %s cannot be made: %s", path.c_str(), g_strerror(error));
            // The state paints its general text first and the specific reason then replaces it; in
            // the other order the reason would be lost.
            set_state(state_failed);
            if (const Glib::ustring why = refused_download_text(error, path); !why.empty())
                message_label->set_text(why);
            return;
        }
        // Must happen while the file is open and before the download starts, so that the failure
        // branch below and a later cancel can recognise the file.
        remember_download(output_file);
        if (!set_state(state_downloading)) {
            close_output_file();
            remove_own_download(path);
            set_state(state_failed);
        }
    } else if (state == state_downloaded) {
        // Recorded before the window goes, because the state is read after the run has ended.
        set_state(state_installing);
        // The desktop opens the verified package with its handler for the
        // type (a software installer that asks the user); nothing here runs
        // or elevates it.
        try {
            // Both calls report trouble as Glib::Error: the conversion needs an absolute path, the
            // launch a usable handler.
            Gio::AppInfo::launch_default_for_uri(Glib::filename_to_uri(download_path()));
        } catch (const Glib::Error& error) {
            g_warning("update: no handler opened the package: %s", error.what().c_str());
        }
        // If the factory does not find the dialog under this key, the window is closed directly.
        if (!dismiss_window<UpdateDialog>(get_application(), WindowKey{}))
            close();
    }
}

void UpdateDialog::on_cancel_clicked()
{
    // Also serves the "No" and "Ok" labels, so declining the installation or acknowledging a
    // failed download deletes the file this run made. Members stay usable after the dismissal
    // because run() holds a reference.
    if (!dismiss_window<UpdateDialog>(get_application(), WindowKey{}))
        close();
    cancel_request();
    close_output_file();
    remove_own_download(download_path());
}

void UpdateDialog::web_reply(const IZTWeb::Response& response)
{
    auto copy = std::make_shared<IZTWeb::Response>(response);
    post_to_gui(weak_from_this(), [copy](UpdateDialog& dialog) { dialog.on_web_reply(copy); });
}

void UpdateDialog::web_progress(uint64_t total, uint64_t received)
{
    auto progress = std::make_shared<Progress>(Progress{total, received});
    post_to_gui(weak_from_this(), [progress](UpdateDialog& dialog) { dialog.show_progress(progress); });
}

bool UpdateDialog::on_web_reply(std::shared_ptr<IZTWeb::Response> response)
{
    // Only the answer to the request pending now: another listener's
    // request, a cancelled one or an earlier check's are not ours.
    if (!response || request_id == 0 || response->id != request_id)
        return false;
    // The request is answered: cleared so that later clean-up does not cancel a finished one.
    request_id = 0;

    UpdateReplyFacts facts;
    facts.kind = response->kind;
    facts.status = response->status;
    facts.code = response->response_code;
    if (output_file) {
        // Writes out buffered bytes. The file was created empty for this download, so the position
        // ftell reports is the number of bytes written.
        std::fflush(output_file);
        const long end = std::ftell(output_file);
        // A failed ftell becomes the largest value, which exceeds the download limit and so leads
        // to the failed state.
        facts.received = end < 0 ? UINT64_MAX : uint64_t(end);
    }
    // Closed before the state changes, so the package is complete on disk by the time the install
    // question can be answered.
    close_output_file();
    // Parsed only while checking; otherwise the fact keeps its default of -1 and the offer, with
    // the hash compared below, stays as it was.
    if (state == state_checking && facts.status == 0 && facts.kind == ZTWeb::kind_manifest && facts.code == 200)
        facts.manifest = check_manifest(*response, major, minor, method, url, sha256, type);
    // Letter case does not matter: "AB12" equals "ab12". An offer without a hash counts as a
    // mismatch.
    facts.hash_equal = !sha256.empty() && to_lower_copy(response->sha256) == to_lower_copy(sha256);

    if (!set_state(update_state_for_reply(state, facts)))
        set_state(state_failed);
    return false;
}

bool UpdateDialog::show_progress(std::shared_ptr<Progress> progress)
{
    // Progress carries no request id, so the state is the filter: a report that runs after the
    // reply has moved the dialog on is dropped.
    if (!progress || state != state_downloading)
        return false;
    // Testing the announced total as well stops an oversized transfer early. Exactly 1073741824
    // bytes still passes, one more does not.
    if (progress->received > update_download_limit || progress->total > update_download_limit) {
        // Too large for an installer: the transfer ends and its file goes.
        cancel_request();
        close_output_file();
        remove_own_download(download_path());
        set_state(state_failed);
        return false;
    }
    const auto view = update_progress_view(progress->total, progress->received);
    message_label->set_text(downloading_text(std::to_string(view.received_kb), std::to_string(view.total_kb)));
    download_progress->set_fraction(view.fraction);
    download_progress->set_text(view.bar_text);
    return false;
}

int UpdateDialog::check_manifest(const IZTWeb::Response& response, int32_t& offered_major, int32_t& offered_minor,
                                 std::string& offered_method, std::string& offered_url, std::string& offered_sha256,
                                 std::string& offered_type)
{
    const VelmoraAppInfo info;
    const int found = parse_update_manifest(response.body, update_build_cpu, info.app_id(), update_build_os,
                                            offered_major, offered_minor, offered_method, offered_url,
                                            offered_sha256, offered_type);
    if (found != 1)
        return found;
    // With 2.5 running, an entry for 2.4 is found but gives 0. The outputs already hold 2.4 then,
    // so callers must go by the result and not by the fields.
    return is_newer_version(offered_major, offered_minor, info.version_major(), info.version_minor()) ? 1 : 0;
}

void UpdateDialog::close_output_file()
{
    DiskIO().close(output_file);
}

void UpdateDialog::cancel_request()
{
    if (request_id == 0)
        return;
    ZTWeb::instance()->cancel(request_id);
    // Clearing the id also disarms a reply already posted to the GUI thread: on_web_reply finds no
    // pending request and drops it.
    request_id = 0;
}

uint64_t request_update_manifest()
{
    const VelmoraAppInfo info;
    // The null argument sits where a download passes its file; the reply's body is what
    // check_manifest later parses. The kind given here is the one run() and on_web_reply test for.
    return ZTWeb::instance()->request(ZTWeb::kind_manifest, nullptr, info.site_url(0, true), update_manifest_name, "",
                                      update_build_os, processor_description(true), info.app_id(),
                                      info.version_text(false), "", "", "", info.user_agent(true));
}

std::shared_ptr<UpdateDialog> run_update_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const IZTWeb::Response& response)
{
    auto dialog = create_window<UpdateDialog>(application, parent, WindowKey{});
    if (!dialog)
        return {};
    // Must precede run_dialog, because run() reads the reply to choose its first state.
    dialog->reply = response;
    run_dialog(application, dialog);
    return dialog;
}

void delete_update_file()
{
    // Goes by name alone, since own_download records only files made by the running process and
    // knows nothing of an earlier run.
    const VelmoraAppPath paths;
    DiskIO disk;
    for (const char* extension : {"msi", "exe", "bin", "deb"})
        disk.remove(paths.file_path(update_file_name, extension));
}
