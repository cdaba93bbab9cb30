/*
 * Drives an encoder evaluation through three states, ready, running and finished, with one action
 * button that starts, cancels or applies it. Reports from the engine are copied to the GUI thread
 * and gathered in results; after the last one and a short delay they become audio_rows and
 * video_rows, which the details dialog shows. Only applying or resetting saves a table, and both
 * then restart the core so that it starts with that table. run() registers the dialog with the
 * theme, the notification centre and the daemon just for the length of the modal loop.
 */
#include "windows/evaluate_dialog.h"

#include <glibmm/main.h>

#include <string>

#include "deam_host.h"
#include "dialogs/dialog_texts.h"
#include "dialogs/message_dialog.h"
#include "engine_commands.h"
#include "mmfw_codec.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/binder.h"
#include "services/core_link.h"
#include "services/engine_wrappers.h"
#include "settings/codec_table.h"
#include "style/css.h"
#include "window/window_factory.h"
#include "windows/evaluate_details_dialog.h"
#include "windows/gui_thread.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t dialog_picture = 170;
constexpr int dialog_picture_side = 128;
constexpr unsigned completion_delay_ms = 1000;
// Read by the constructor, so a test has to set it before the dialog is created. It is all zero
// unless set, which places no limit on the modes in the details dialog.
netvideo_mode test_mode_limit{};

// A command while the daemon context exists; skipped without it.
void send(uint32_t code, const void* payload, uint64_t length)
{
    if (core_context_exists())
        deam_post_command(code, payload, length);
}

void save_default_table()
{
    // The result is logged by the save; the runtime configuration takes the
    // table only when its file was written.
    (void)save_codecs_settings(std::make_shared<AppCodecsSettings>());
}

bool has_entries(const ZTEvaluateResults& r)
{
    return !r.audio_tests.empty() || !r.video_tests.empty();
}

}  // namespace

void EvaluateDialog::set_mode_limit_for_test(const netvideo_mode& limit)
{
    test_mode_limit = limit;
}

EvaluateDialog::EvaluateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject), mode_limit(test_mode_limit)
{
    builder->get_widget("progress_label", progress_label);
    builder->get_widget("message_label", message_label);
    builder->get_widget("up_separator", up_separator);
    builder->get_widget("down_separator", down_separator);
    builder->get_widget("evaluate_progress", evaluate_progress);
    builder->get_widget("action_button", action_button);
    builder->get_widget("details_button", details_button);
    builder->get_widget("reset_button", reset_button);
    builder->get_widget("icon_image", icon_image);

    const std::pair<Gtk::Button*, void (EvaluateDialog::*)()> buttons[] = {
        {action_button, &EvaluateDialog::on_action},
        {details_button, &EvaluateDialog::on_details_clicked},
        {reset_button, &EvaluateDialog::on_reset_clicked},
    };
    // Matched with buttons by index, so both lists must keep the same order.
    const char* labels[] = {"Start", "Details", "Reset"};
    for (size_t i = 0; i < std::size(buttons); ++i)
        if (buttons[i].first) {
            buttons[i].first->set_label(translated(labels[i]));
            buttons[i].first->signal_clicked().connect(sigc::mem_fun(*this, buttons[i].second));
        }
    set_image_from_inline(icon_image, load_png_resource(dialog_picture), picture_encoded, dialog_picture_side,
                          dialog_picture_side);
}

int EvaluateDialog::run()
{
    const auto config = ZTConfig::instance();
    // Copies, so an evaluation that is never applied leaves the saved profiles as they were.
    audio_rows = config->audio_encoder_profiles;
    video_rows = config->video_encoder_profiles;

    // Keeps the dialog alive through the modal loop, and gives the calls below the same pointer
    // for adding and removing it as a listener.
    const auto self = shared_from_this();
    const auto theme = ZUTheme::instance();
    on_theme_changed(theme->effective_state());
    theme->add_observer(self);
    ZTCenterNotify::instance()->add_listener(self);
    ZTDeam::instance()->add_listener(self);

    if (message_label) {
        message_label->set_line_wrap(true);
        message_label->set_max_width_chars(40);
    }
    set_title(translated("Performance evaluation"));
    application = get_application();

    set_state(state_ready);
    const int response = VelmoraDialog::run();
    // Sent however the dialog ends, including by its window's close button, so that no evaluation
    // goes on without a dialog. After cancel() or apply() it is a repeat.
    send(engine_cmd_evaluation_stop, nullptr, 0);

    ZTDeam::instance()->remove_listener(self);
    ZTCenterNotify::instance()->remove_listener(self);
    theme->remove_observer(self);
    return response;
}

void EvaluateDialog::set_state(int32_t value)
{
    // Stored even when out of range, in which case on_action does nothing. The check that follows
    // guards the array index below.
    state = value;
    if (value < state_ready || value > state_finished)
        return;
    const bool rows = !audio_rows.empty() || !video_rows.empty();
    const auto config = ZTConfig::instance();
    // Differs from rows once an evaluation has finished: the dialog then holds new rows while the
    // configuration may have none. Reset is offered in that state only if there are saved profiles
    // to discard.
    const bool saved = !config->audio_encoder_profiles.empty() || !config->video_encoder_profiles.empty();
    struct Look {
        const char* action;
        bool details;
        bool reset;
        Glib::ustring message;
    };
    const Look looks[] = {
        {"Start", rows, rows,
         translated("We strongly recommend to do the performance evaluation before using the system") + ".\n" +
             translated("Please press 'Start' button to begin") + ".\n" +
             translated("This device will be busy during the performance evaluation process") + "."},
        {"Cancel", false, false,
         translated("The performance evaluation process is in progress") + ". " +
             translated("This action may take several minutes") + ".\n" + translated("Please wait") + "..."},
        {"Ok", true, saved,
         translated("The performance evaluation process is successfully finished") + ".\n" +
             translated("Please press 'Ok' button to save results") + "."},
    };
    // Relies on ready, running and finished being consecutive values in the order of the array.
    const Look& look = looks[value - state_ready];
    if (evaluate_progress) {
        evaluate_progress->set_visible(value == state_running);
        if (value == state_running) {
            evaluate_progress->set_show_text(true);
            evaluate_progress->set_fraction(0.0);
            evaluate_progress->set_text("0 %");
        }
    }
    if (action_button) {
        action_button->show();
        action_button->set_label(translated(look.action));
    }
    if (details_button)
        details_button->set_visible(look.details);
    if (reset_button)
        reset_button->set_visible(look.reset);
    if (progress_label)
        progress_label->hide();
    if (message_label)
        message_label->set_text(look.message);
}

void EvaluateDialog::on_action()
{
    switch (state) {
    case state_ready:
        start();
        break;
    case state_running:
        cancel();
        break;
    case state_finished:
        apply();
        break;
    default:
        break;
    }
}

void EvaluateDialog::start()
{
    // A reset can lead from finished back to ready with the old reports still gathered; without
    // this the next table would mix two evaluations.
    results.clear();
    set_state(state_running);
    binder_unbind(ZTRawName{}, false);
    binder_stop_broadcast(false);
    ZTConfig::instance()->broadcast_channels = 0;
    // This build captures through the software source on every system.
    engine_eval_request record{};
    record.audio_api = 1;
    record.video_api = 1;  // the software source ("videotestsrc")
    record.largest = mode_limit;
    send(engine_cmd_evaluation_start, &record, sizeof record);
}

void EvaluateDialog::cancel()
{
    const auto answer = show_question_dialog(application, shared_from_this(), translated("Information"),
                                             translated("The performance evaluation process is in progress") + ". " +
                                                 translated("Do you want to stop this action?"));
    // Only result 0 confirms. A question that could not be shown counts as a refusal, and the
    // evaluation goes on.
    if (!answer || answer->result != 0)
        return;
    send(engine_cmd_evaluation_stop, nullptr, 0);
    close();
}

void EvaluateDialog::apply()
{
    const auto table = results_to_codecs_settings(results);
    const int64_t changed = count_encoder_profile_changes(video_rows);
    // The question is asked only where the device would lose its role: with a streamer_role of 0,
    // or with at least one changed profile, applying goes straight on. A refusal returns before
    // anything is saved, and the dialog stays in the finished state.
    if (ZTConfig::instance()->streamer_role != 0 && changed == 0) {
        const auto answer = show_message_dialog(
            application, shared_from_this(), message_warning, translated("Warning"),
            translated("This device has very low performance") + ". " +
                translated("Based on the performance evaluation results not found any high-productivity encoders") +
                ".\n" +
                translated(
                    "After apply performance evaluation results this device will be switched to viewer only mode") +
                ".\n" + translated("Do you want to perform this action?"),
            translated("Yes"), translated("No"), WindowKey{});
        if (!answer || answer->result != 0)
            return;
    }
    send(engine_cmd_evaluation_stop, nullptr, 0);
    (void)save_codecs_settings(table);
    const int result = apply_encoder_profiles();
    // The restart reads the runtime configuration on the daemon's worker:
    // the table it is to start with is in place before it is queued.
    if (result < 0)
        save_default_table();
    restart_core();
    if (result < 0) {
        // The default table has just replaced the evaluated one, so these rows no longer describe
        // what is saved.
        audio_rows.clear();
        video_rows.clear();
        show_error_dialog(application, shared_from_this(), translated("Error"),
                          translated("Failed to apply performance evaluation results") + ".");
    }
    close();
}

void EvaluateDialog::on_details_clicked()
{
    // Before an evaluation these are the rows saved earlier, afterwards the new ones, which may
    // not have been applied yet.
    show_evaluate_details(application, shared_from_this(), mode_limit, audio_rows, video_rows);
}

void EvaluateDialog::on_reset_clicked()
{
    const auto answer =
        show_question_dialog(application, shared_from_this(), translated("Information"),
                             translated("This action will reset all previous performance evaluation results") + ". " +
                                 translated("Do you want to perform this action?"));
    if (!answer || answer->result != 0)
        return;
    // Stays disabled until on_framework_started reports that the core is up again, so no
    // evaluation can be started during the restart.
    if (action_button)
        action_button->set_sensitive(false);
    // Saved before the restart is queued, for the same reason as in apply().
    save_default_table();
    audio_rows.clear();
    video_rows.clear();
    binder_unbind(ZTRawName{}, false);
    binder_stop_broadcast(true);
    ZTConfig::instance()->broadcast_channels = 0;
    restart_core();
    // Comes after the rows are cleared, because the ready state shows Details and Reset only while
    // there are rows; here it hides both.
    set_state(state_ready);
}

// The two commands are only posted here, so this returns before the core has restarted. The stop
// has to be posted ahead of the start; the new start is reported through started().
void EvaluateDialog::restart_core()
{
    const auto deam = ZTDeam::instance();
    deam->post_command(deam_command_stop);
    deam->post_command(deam_command_start);
}

void EvaluateDialog::on_theme_changed(int32_t theme)
{
    ZUCSSSeparator rule;
    rule.set_background_color(theme_separator_color(theme));
    for (Gtk::Separator* separator : {up_separator, down_separator})
        if (separator)
            rule.apply_to(*separator);
}

void EvaluateDialog::evaluate_results(const ZTEvaluateResults& results)
{
    // The reference need not outlast this call, so the queued function owns a copy. It is given a
    // weak pointer to the dialog and does not prolong its life.
    auto copy = std::make_shared<ZTEvaluateResults>(results);
    post_to_gui(weak_from_this(), [copy](EvaluateDialog& dialog) { dialog.on_evaluate_results(*copy); });
}

void EvaluateDialog::started()
{
    post_to_gui(weak_from_this(), [](EvaluateDialog& dialog) { dialog.on_framework_started(); });
}

void EvaluateDialog::on_framework_started()
{
    if (action_button)
        action_button->set_sensitive(true);
}

void EvaluateDialog::on_evaluate_results(const ZTEvaluateResults& r)
{
    // The usable encoders come last in the catalogue. With 10 video encoders of which 3 are
    // usable, base is 7 and reports for indexes 0 to 6 are ignored.
    const uint64_t usable = r.video_encoder_other;
    const uint64_t base = r.video_encoder_count - usable;
    if (r.video_encoder_index < base)
        return;
    const bool entries = has_entries(r);
    if (entries)
        results.push_back(r);
    // Counts the usable encoders before this one, plus this one if its report carries entries.
    // With base 7 and 3 usable, index 8 gives 1 without entries and 2 with them, shown as 33 % and
    // 66 %.
    const uint64_t done = r.video_encoder_index - base + (entries ? 1 : 0);
    // Without usable encoders a divisor of 1 avoids dividing by zero.
    const uint64_t divisor = usable == 0 ? 1 : usable;

    if (mmfw_codec_read<int32_t>(r.video_codec.data(), MMFW_CODEC_DIRECTION) == 1 && progress_label) {
        progress_label->set_text(encoder_kind_text(r.video_codec) + " / " + codec_output_display_name(r.video_codec));
        progress_label->show();
    }
    if (evaluate_progress) {
        evaluate_progress->set_fraction(double(done) / double(divisor));
        evaluate_progress->set_text(std::to_string(done * 100 / divisor) + " %");
    }
    // The delay leaves the full bar visible for a second before the finished state hides it. The
    // timer holds only a weak pointer, so a dialog released in the meantime is neither kept alive
    // nor touched.
    if (done >= divisor)
        Glib::signal_timeout().connect_once(
            [weak = weak_from_this()] {
                if (const auto dialog = weak.lock())
                    dialog->on_evaluation_complete();
            },
            completion_delay_ms);
}

void EvaluateDialog::on_evaluation_complete()
{
    set_state(state_finished);
    const auto table = results_to_codecs_settings(results);
    // Changes only the dialog's own rows; the configuration gets the table when the user presses
    // Ok and apply() builds it again from results.
    codecs_settings_rows(*table, audio_rows, video_rows);
}
