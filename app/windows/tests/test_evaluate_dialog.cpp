// labels: threaded
// The performance evaluation dialog over the real services: the engine's
// reports are posted as the engine posts them, its catalogue answers on the
// engine control signal, commands are recorded on the command topic and the
// daemon client's restarts by a recorder. The codec table lives in a
// configuration folder of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dialogs/message_dialog.h"
#include "engine_commands.h"
#include "evaluation_fixture.h"
#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "windows/evaluate_dialog.h"

namespace {

using namespace evaluation_test;
using window_test::wait_until;
using window_test::when_shown;

// Width, height, then the frame rate as a fraction: 30 over 1 is 30 frames a second.
const netvideo_mode hd{1280, 720, 30, 1};
const netvideo_mode full_hd{1920, 1080, 60, 1};
// The maximum a row carries when its encoder passed no mode at all.
const netvideo_mode smallest{64, 64, 1, 1};

// The first number chooses software (1) or hardware (2), the second platform (1) or third party
// (2), as the labels checked below show. The last two are the codec and the encoder's name.
const Encoder x264{1, 2, "H264", "x264"};
const Encoder vaapi{2, 1, "H265", "vaapih265enc"};
const Encoder vp8{1, 1, "VP8X", "vp8enc"};

bool same(const netvideo_mode& a, const netvideo_mode& b)
{
    return netvideo_mode_equals(a, b);
}

// A test hands its steps to run(), which performs them while the dialog is open and returns after
// it has closed. Steps that open a message must call answer_message() first, since the click does
// not return until the message is answered.
class Evaluation : public EvaluationWindows {
protected:
    // Runs the dialog; when it shows, act on it, then answer response
    // unless the act ended the run already.
    std::shared_ptr<EvaluateDialog> run(std::function<void(EvaluateDialog&)> act,
                                        int response = Gtk::RESPONSE_DELETE_EVENT)
    {
        // Set up before the window is created, because creating it also runs it and returns only
        // after an answer.
        when_shown<EvaluateDialog>([this] { return app->find_window<EvaluateDialog>(WindowKey{}); },
                                   [this, act, response](EvaluateDialog& dialog) {
                                       ended = false;
                                       // Notes an answer the dialog gives itself while the act
                                       // runs. The connection is cut before the fixture's own
                                       // answer, so that one is not taken for the dialog's.
                                       auto watch = dialog.signal_response().connect([this](int) { ended = true; });
                                       act(dialog);
                                       watch.disconnect();
                                       // A dialog that has already closed itself must not be
                                       // answered a second time.
                                       if (!ended)
                                           dialog.response(response);
                                   });
        return create_window<EvaluateDialog>(handle(), {}, WindowKey{});
    }
    // The dialog closed itself: its run got its answer.
    bool closes() { return wait_until([this] { return ended; }); }
    // The next message dialog: its title and text are kept, then it is
    // answered with response (OK its positive button, CANCEL its negative).
    void answer_message(int response, std::string* title = nullptr, std::string* text = nullptr)
    {
        // The two pointers are copied into the handler, so the strings they name must live until
        // the message has been shown.
        when_shown<MessageDialog>([this] { return app->find_window<MessageDialog>(WindowKey{}); },
                                  [=](MessageDialog& dialog) {
                                      if (title)
                                          *title = dialog.get_title();
                                      if (text)
                                          *text = dialog.message_label->get_text();
                                      dialog.response(response);
                                  });
    }
    static std::string bar(EvaluateDialog& d) { return d.evaluate_progress->get_text(); }
    static bool bar_shows(EvaluateDialog& d, const std::string& text)
    {
        return wait_until([&] { return bar(d) == text; });
    }
    // Visibility is part of the condition because the label stays hidden until a report names an
    // encoder.
    static bool label_shows(EvaluateDialog& d, const std::string& text)
    {
        return wait_until([&] { return d.progress_label->get_visible() && d.progress_label->get_text() == text; });
    }
    // Starts the evaluation and waits for its command.
    void start(EvaluateDialog& d)
    {
        d.action_button->clicked();
        // Commands of earlier starts stay recorded, so the wait is for one more than those counted
        // so far. A failure here only leaves this function, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(commands.wait_for(engine_cmd_evaluation_start, starts + 1)) << "waited for the start command";
        ++starts;
    }
    // Every usable encoder reports one pass with these entries, the last
    // report finishing the run; waits for the finished state.
    void finish(EvaluateDialog& d, const std::vector<std::pair<bool, netvideo_mode>>& entries)
    {
        // Usable encoders are the tail of the catalogue. With five entries of which three are
        // usable, the reports carry indexes 2, 3 and 4.
        const uint64_t first = catalogue.size() - usable;
        for (uint64_t i = first; i < catalogue.size(); ++i)
            post(report_of(i, entries));
        // The dialog stays in its running state for a while after the last report, so the end has
        // to be waited for.
        ASSERT_TRUE(wait_until([&] { return d.state == EvaluateDialog::state_finished; })) << "waited for state 3";
    }
    size_t stops() { return commands.of_type(engine_cmd_evaluation_stop).size(); }
    // Loads the table afresh through the settings manager, so a test sees what was saved and not
    // what the dialog or the runtime configuration holds.
    static std::shared_ptr<AppCodecsSettings> stored_table()
    {
        DiskIO disk;
        VelmoraAppPath paths;
        return AppSettingsManager::instance()->load_codecs(disk, paths);
    }

    size_t starts = 0;
    bool ended = false;
};

// Follows one evaluation from start to finish, then lets late reports arrive, and closes the
// dialog without applying anything.
TEST_F(Evaluation, ReportsMoveTheBarAndFinishingBuildsTheRows)
{
    // Two entries stand before the usable three, so x264 is index 2, vaapih265enc 3 and vp8enc 4.
    set_catalogue(2, {x264, vaapi, vp8});
    const auto dialog = run([&](EvaluateDialog& d) {
        EXPECT_EQ(d.state, EvaluateDialog::state_ready);
        EXPECT_EQ(d.action_button->get_label(), "Start");
        EXPECT_FALSE(d.details_button->get_visible()) << "no saved table";
        EXPECT_FALSE(d.evaluate_progress->get_visible());
        ASSERT_NO_FATAL_FAILURE(start(d));
        EXPECT_EQ(d.state, EvaluateDialog::state_running);
        EXPECT_EQ(d.action_button->get_label(), "Cancel");
        EXPECT_TRUE(d.evaluate_progress->get_visible());
        EXPECT_EQ(bar(d), "0 %");
        EXPECT_FALSE(d.progress_label->get_visible());
        // The start record: one pass, the software video source, no limit.
        const std::vector<uint8_t> expected = Payload(44).put<uint32_t>(8, 1).put<uint32_t>(12, 1).bytes;
        // The whole 44-byte record is compared, so a value written into any other field would fail
        // as well.
        EXPECT_EQ(commands.of_type(engine_cmd_evaluation_start).at(0).payload, expected);

        // A report before the usable tail counts for nothing; the announcing
        // report that follows names the encoder under test.
        post(report_of(1, {{true, hd}}));
        // This report is posted after the one to be ignored. Once its label shows, the earlier one
        // has been handled too, and the bar and the results can be checked without a wait.
        post(report_of(2, {}));
        EXPECT_TRUE(label_shows(d, "Third party software encoder / H.264"));
        EXPECT_EQ(bar(d), "0 %");
        EXPECT_TRUE(d.results.empty());

        struct Step {
            uint64_t index;
            std::vector<std::pair<bool, netvideo_mode>> entries;
            const char* bar;
            const char* label;
        } steps[] = {
            {2, {{true, hd}, {false, full_hd}}, "33 %", "Third party software encoder / H.264"},
            {3, {}, "33 %", "Platform hardware encoder / H.265"},
            {3, {{false, hd}}, "66 %", "Platform hardware encoder / H.265"},
        };
        // The share is cut to a whole number: one of three gives 33, two give 66. An empty report
        // changes the label but not the bar, while a pass whose entries all failed still counts as
        // done.
        for (const auto& step : steps) {
            post(report_of(step.index, step.entries));
            EXPECT_TRUE(label_shows(d, step.label)) << step.index;
            EXPECT_TRUE(bar_shows(d, step.bar)) << step.index;
        }
        // The empty reports that only named an encoder are not among the results.
        EXPECT_EQ(d.results.size(), 2u);

        // The third of three: a full bar, and a second later the end.
        const auto posted = std::chrono::steady_clock::now();
        post(report_of(4, {{true, hd}, {true, full_hd}}));
        EXPECT_TRUE(bar_shows(d, "100 %"));
        EXPECT_DOUBLE_EQ(d.evaluate_progress->get_fraction(), 1.0);
        EXPECT_TRUE(label_shows(d, "Platform software encoder / VP8"));
        // A full bar is not yet the end: the state and the button change only after the delay.
        EXPECT_EQ(d.state, EvaluateDialog::state_running);
        ASSERT_TRUE(wait_until([&] { return d.state == EvaluateDialog::state_finished; })) << "waited for state 3";
        EXPECT_GE(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(1000));
        EXPECT_EQ(d.action_button->get_label(), "Ok");
        EXPECT_TRUE(d.details_button->get_visible());
        EXPECT_FALSE(d.reset_button->get_visible()) << "no saved table yet";
        EXPECT_FALSE(d.evaluate_progress->get_visible());
        // One row for each usable encoder, in catalogue order, with the highest mode that passed.
        // The first passed 1280x720 but failed 1920x1080, so it stays at 1280x720.
        ASSERT_EQ(d.video_rows.size(), 3u);
        EXPECT_TRUE(same(d.video_rows[0].maximum, hd));
        EXPECT_TRUE(same(d.video_rows[1].maximum, smallest)) << "nothing passed";
        EXPECT_TRUE(same(d.video_rows[2].maximum, full_hd));
        EXPECT_TRUE(d.audio_rows.empty());

        // A second audio encoder's pass comes after the end: collected, and
        // its end builds the rows again from every report.
        for (uint64_t i = 2; i <= 4; ++i) {
            // The same three encoders report again, this time with audio, and all pass a higher
            // mode than the first encoder did before.
            Report r = report_of(i, {{true, full_hd}});
            r.audio = true;
            post(r);
        }
        // The audio row appears when the rows are rebuilt at the end of this pass, so it marks the
        // moment when the video rows can be checked again.
        EXPECT_TRUE(wait_until([&] { return d.audio_rows.size() == 1; })) << "waited for the rebuilt rows";
        EXPECT_EQ(d.results.size(), 6u);
        ASSERT_EQ(d.video_rows.size(), 3u);
        // Six results still give three video rows. The later 1920x1080 pass does not replace the
        // 1280x720 the first encoder began with.
        EXPECT_TRUE(same(d.video_rows[0].maximum, hd)) << "the first report of an encoder holds";
    });
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->get_visible());
    // The stop is sent even though the evaluation had already finished.
    EXPECT_TRUE(commands.wait_for(engine_cmd_evaluation_stop, 1)) << "closing stops the evaluation";
    // The run ended with a close and not with the Ok button, so the core was not restarted and the
    // configuration has no rows.
    EXPECT_TRUE(deam->requests().empty()) << "nothing applied";
    EXPECT_TRUE(config->video_encoder_profiles.empty());
}

TEST_F(Evaluation, WithoutUsableEncodersOneReportFinishes)
{
    // With no usable encoder there is no total to take a share of, yet a single report must fill
    // the bar and end the run.
    set_catalogue(0, {});
    const auto dialog = run([&](EvaluateDialog& d) {
        ASSERT_NO_FATAL_FAILURE(start(d));
        Report r;
        r.video = {{true, hd}};
        post(r);
        EXPECT_TRUE(bar_shows(d, "100 %"));
        EXPECT_TRUE(wait_until([&] { return d.state == EvaluateDialog::state_finished; })) << "waited for state 3";
    });
    ASSERT_TRUE(dialog);
}

TEST_F(Evaluation, CancelAnsweredNoGoesOnAndYesStopsAndCloses)
{
    set_catalogue(2, {x264, vaapi, vp8});
    std::string title, text;
    const auto dialog = run([&](EvaluateDialog& d) {
        ASSERT_NO_FATAL_FAILURE(start(d));
        // The answer is prepared before the click, because the question runs inside the click's
        // handler.
        answer_message(Gtk::RESPONSE_CANCEL, &title, &text);
        d.action_button->clicked();
        // The click has returned, so the question is already answered and the state can be read
        // without a wait.
        EXPECT_EQ(d.state, EvaluateDialog::state_running);
        EXPECT_TRUE(d.get_visible());
        EXPECT_EQ(stops(), 0u);
        // Index 2 is the first of three usable encoders, so a bar at 33 % shows the evaluation
        // went on after the No.
        post(report_of(2, {{true, hd}}));
        EXPECT_TRUE(bar_shows(d, "33 %")) << "reports still arrive";

        answer_message(Gtk::RESPONSE_OK);
        d.action_button->clicked();
        EXPECT_TRUE(commands.wait_for(engine_cmd_evaluation_stop, 1)) << "waited for the stop";
        EXPECT_TRUE(closes()) << "waited for the dialog to close";
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(title, "Information");
    EXPECT_EQ(text, "The performance evaluation process is in progress. Do you want to stop this action?");
    // Two stops are expected: one from the Yes and one from the end of the dialog's run.
    EXPECT_TRUE(commands.wait_for(engine_cmd_evaluation_stop, 2)) << "and the end of the run stops it again";
}

TEST_F(Evaluation, ApplyWarnsAStreamingNodeWithoutFastEncoders)
{
    set_catalogue(2, {x264, vaapi, vp8});
    config->streamer_role = 2;
    std::string title, text;
    const auto dialog = run([&](EvaluateDialog& d) {
        ASSERT_NO_FATAL_FAILURE(start(d));
        // Each usable encoder fails its one mode, so none counts as high-productivity and the
        // warning must come.
        ASSERT_NO_FATAL_FAILURE(finish(d, {{false, hd}}));
        answer_message(Gtk::RESPONSE_CANCEL, &title, &text);
        d.action_button->clicked();
        // After a No the dialog is back where it was, with rows kept and nothing sent, so the same
        // button can ask again.
        EXPECT_EQ(d.state, EvaluateDialog::state_finished) << "No keeps the results";
        EXPECT_EQ(d.video_rows.size(), 3u);
        EXPECT_TRUE(d.get_visible());
        EXPECT_EQ(stops(), 0u);
        EXPECT_TRUE(deam->requests().empty());

        answer_message(Gtk::RESPONSE_OK);
        d.action_button->clicked();
        EXPECT_TRUE(closes()) << "waited for the dialog to close";
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(title, "Warning");
    EXPECT_EQ(text, "This device has very low performance. Based on the performance evaluation results not found any "
                    "high-productivity encoders.\nAfter apply performance evaluation results this device will be "
                    "switched to viewer only mode.\nDo you want to perform this action?");
    // The exact list shows one restart, stop before start, and none from the refused attempt.
    EXPECT_EQ(deam->requests(), (std::vector<int32_t>{deam_command_stop, deam_command_start}));
    // Saved, taken by the runtime configuration and written to the catalogue.
    EXPECT_EQ(config->video_encoder_profiles.size(), 3u);
    EXPECT_EQ(stored_table()->video_encoders->elements().size(), 3u);
    // The engine is called for other things as well, so only calls with this code are counted, one
    // for each of the three rows.
    size_t writes = 0;
    for (const auto& call : engine.calls())
        writes += call.code == 0x5441;
    EXPECT_EQ(writes, 3u);
}

// Applying needs a row for each usable encoder. When the counts differ the results are dropped, an
// empty table is saved and the user is told.
TEST_F(Evaluation, AFailedApplySavesTheDefaultTableAndSaysSo)
{
    // The third usable encoder never reports: two rows for three encoders.
    set_catalogue(2, {x264, vaapi, vp8});
    std::string title, text;
    const auto dialog = run([&](EvaluateDialog& d) {
        ASSERT_NO_FATAL_FAILURE(start(d));
        post(report_of(2, {{true, hd}}));
        post(report_of(4, {{true, hd}}));
        // The last encoder's report ends the run although the one before it never came, so the
        // finished state alone does not mean the results are complete.
        ASSERT_TRUE(wait_until([&] { return d.state == EvaluateDialog::state_finished; })) << "waited for state 3";
        answer_message(Gtk::RESPONSE_OK, &title, &text);
        d.action_button->clicked();
        // The unusable rows are already cleared when the click returns.
        EXPECT_TRUE(d.video_rows.empty());
        EXPECT_TRUE(d.audio_rows.empty());
        EXPECT_TRUE(closes()) << "waited for the dialog to close";
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Failed to apply performance evaluation results.");
    // The core is restarted after a failed apply too, just as after a successful one.
    EXPECT_EQ(deam->requests(), (std::vector<int32_t>{deam_command_stop, deam_command_start}));
    // Neither the runtime configuration nor the saved table keeps the two rows that were built.
    EXPECT_TRUE(config->video_encoder_profiles.empty());
    EXPECT_TRUE(stored_table()->video_encoders->elements().empty());
}

TEST_F(Evaluation, ResetSavesTheDefaultTableAndStartWaitsForTheCore)
{
    set_catalogue(2, {x264, vaapi, vp8});
    // One default row is enough to count as a saved table, which makes the dialog offer Details
    // and Reset as soon as it opens.
    config->video_encoder_profiles.resize(1);
    const auto dialog = run([&](EvaluateDialog& d) {
        EXPECT_TRUE(d.details_button->get_visible()) << "the saved table has rows";
        EXPECT_TRUE(d.reset_button->get_visible());
        // Reset asks for confirmation first, so its answer is prepared before the click.
        answer_message(Gtk::RESPONSE_OK);
        d.reset_button->clicked();
        // The dialog is ready again but cannot start: the button stays disabled until the
        // restarted core reports in, and with no saved rows left both other buttons go.
        EXPECT_EQ(d.state, EvaluateDialog::state_ready);
        EXPECT_FALSE(d.action_button->get_sensitive());
        EXPECT_FALSE(d.details_button->get_visible());
        EXPECT_FALSE(d.reset_button->get_visible());
        EXPECT_TRUE(config->video_encoder_profiles.empty());
        EXPECT_EQ(deam->requests(), (std::vector<int32_t>{deam_command_stop, deam_command_start}));

        // The notice comes from a thread other than the one running the window. Joining makes sure
        // it was given before the wait begins and leaves no thread behind.
        std::thread([] { ZTDeam::instance()->notify_started(); }).join();
        // The button is changed later by the main loop, so it is waited for and not read straight
        // after the join.
        EXPECT_TRUE(wait_until([&] { return d.action_button->get_sensitive(); })) << "waited for the started core";
    });
    ASSERT_TRUE(dialog);
}

}  // namespace
