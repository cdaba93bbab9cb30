// The main window's automatic update check: a 100,000 ms tick requests the
// manifest at once and then 12 hours after the previous request, never while
// a dialog is open; only a newer offer for this build opens the update
// dialog, and after that dialog the check stops for the rest of the run.
// Failures stay silent.
#include "runtime/nettime.h"
#include "window/window_factory.h"
#include "windows/front_window.h"
#include "windows/update_dialog.h"

namespace {

constexpr uint64_t update_check_period_ms = 12ull * 60 * 60 * 1000;

uint64_t update_clock_ms()
{
    return nettime_mono_ns() / 1000000;
}

bool any_dialog_open(const Glib::RefPtr<Gtk::Application>& application)
{
    return bool(get_window<Gtk::Dialog>(application, WindowKey{}));
}

}  // namespace

bool FrontWindow::on_update_timer()
{
    if (update_check_stopped)
        return false;
    if (any_dialog_open(get_application()))
        return true;
    // Not yet due. The clock counts from the runtime's start, so a first tick
    // may read 0: a due time of 0 (none set yet) is always due.
    if (update_check_due > update_clock_ms())
        return true;
    // A request of the previous period still pending is replaced.
    if (update_request_id != 0) {
        ZTWeb::instance()->cancel(update_request_id);
        update_request_id = 0;
    }
    update_request_id = request_update_manifest();
    update_check_due = update_clock_ms() + update_check_period_ms;
    return true;
}

bool FrontWindow::on_web_reply(std::shared_ptr<IZTWeb::Response> response)
{
    if (response && update_request_id != 0 && response->id == update_request_id)
        on_update_check_reply(*response);
    return false;
}

void FrontWindow::on_update_check_reply(const IZTWeb::Response& response)
{
    int32_t major = 0, minor = 0;
    std::string method, url, sha256, type;
    if (any_dialog_open(get_application()) || response.status != 0 || response.response_code != 200 ||
        UpdateDialog::check_manifest(response, major, minor, method, url, sha256, type) != 1) {
        update_request_id = 0;
        return;
    }
    const auto dialog = run_update_dialog(get_application(), shared_from_this(), response);
    update_check_stopped = true;
    if (dialog && dialog->state == UpdateDialog::state_installing)
        hide();
    else
        update_request_id = 0;
}
