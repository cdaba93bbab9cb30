// The update dialog: offers a newer version, downloads its Debian package
// into the application-data folder, checks it against the manifest's SHA-256
// and hands it to the desktop's handler for that file type. Its layout is
// the builder document "update_dialog". Opened with run_update_dialog, found
// and closed with dismiss_window<UpdateDialog>.
//
// States: 1 checking, 2 a newer version offered, 3 downloading, 4
// downloaded, 5 installing (the file was handed over; the caller hides the
// main window), 6 up to date, 7 internet problem, 8 update server
// unreachable, 9 update failed.
//
// The dialog takes only the replies to its own pending request: another
// listener's request, a cancelled check's late reply or an older download
// never moves it nor touches its file. The package is never run nor
// elevated here: installing means the desktop opens the verified file.
//
// Threads: built, run, shown and hidden on the GUI thread, where every field
// lives. web_reply and web_progress run on the HTTP client's worker thread;
// they copy their arguments and post the work to the GUI thread
// (post_to_gui), which drops it when the dialog is gone.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <cstdio>
#include <memory>
#include <string>

#include "services/web_client.h"
#include "window/window_base.h"

class UpdateDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZTWeb,
      public std::enable_shared_from_this<UpdateDialog> {
public:
    // One progress report of the download.
    struct Progress {
        uint64_t total = 0;    // 0 until the size is known
        uint64_t received = 0;
    };

    static constexpr int state_checking = 1, state_new_version = 2, state_downloading = 3, state_downloaded = 4,
                         state_installing = 5, state_up_to_date = 6, state_internet_problem = 7,
                         state_server_unreachable = 8, state_failed = 9;

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    UpdateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    // Cancels a pending request and closes the download file (kept).
    ~UpdateDialog() override;

    // The modal run: listens to the HTTP client, opens in state 2 when
    // `reply` holds a newer offer and in state 1 (a fresh check) otherwise,
    // and after the run ends any transfer still going (the file is kept for
    // the next start's clean-up). The response id of the run.
    int run() override;

    // Enters state n: its picture, texts and buttons, and for 1 and 3 their
    // request. False only when state 3 queued no download (no file open, an
    // unknown method, an unusable address); the caller then enters 9.
    bool set_state(int n);

    void on_update_clicked();
    void on_cancel_clicked();

    void web_reply(const IZTWeb::Response& response) override;
    void web_progress(uint64_t total, uint64_t received) override;
    // Their work on the GUI thread; each runs once (false).
    bool on_web_reply(std::shared_ptr<IZTWeb::Response> response);
    bool show_progress(std::shared_ptr<Progress> progress);

    // Parses the reply's body for this build: the parser's answer when it is
    // not 1 (the offer fields untouched), else 1 when the offered version is
    // newer than the running one and 0 when not. The main window's automatic
    // check asks the same.
    static int check_manifest(const IZTWeb::Response& response, int32_t& offered_major, int32_t& offered_minor,
                       std::string& offered_method, std::string& offered_url, std::string& offered_sha256,
                       std::string& offered_type);

    // Where the download goes: "update.deb" in the application-data folder,
    // a new file for every download (DiskIO::create_new). Anything in its
    // place but this run's own earlier download (a link, a file of someone
    // else's) is never written nor removed: the download is refused and the
    // dialog says why.
    static std::string download_path();

    Gtk::Label* message_label = nullptr;
    Gtk::ProgressBar* download_progress = nullptr;
    Gtk::Button* update_button = nullptr;
    Gtk::Button* cancel_button = nullptr;
    Gtk::Image* icon_image = nullptr;

    // The update check's reply the dialog starts from; handed in by
    // run_update_dialog before it runs.
    IZTWeb::Response reply;
    // The offer of the matching manifest entry.
    int32_t major = 0;
    int32_t minor = 0;
    std::string method;
    std::string url;
    std::string sha256;
    std::string type = "exe";
    FILE* output_file = nullptr;
    int state = 0;
    // The pending request; 0 = none.
    uint64_t request_id = 0;

private:
    void close_output_file();
    // Cancels the pending request, if any, and forgets it.
    void cancel_request();
    void show_texts(uint32_t picture, const Glib::ustring& message, bool markup, bool update_shown,
                    const char* update_label, const char* cancel_label, bool progress_shown);
};

// Queues the manifest request of the update check (a GET of "update.json"
// under the maker's site, read into memory, with the detailed user agent);
// its request id, never 0.
uint64_t request_update_manifest();

// Builds the dialog over parent with the zero key, copies response into it
// and runs it modally; the dialog after its run, or empty when none was
// built (an application that is not a ZUApplication).
std::shared_ptr<UpdateDialog> run_update_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const IZTWeb::Response& response);

// Deletes the downloads an earlier run may have left in the
// application-data folder: "update.msi", "update.exe", "update.bin" and the
// Debian package "update.deb". A missing file is no error. Called once at
// every start, before the HTTP client starts.
void delete_update_file();
