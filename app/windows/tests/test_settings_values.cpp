// The settings dialog's values: which stored value shows in which control,
// what "Ok" stores and tells the core, what "Cancel" leaves alone, and how
// the capture-source lists follow the stored choice and the devices.
#include <gtest/gtest.h>

#include <thread>

#include "dialogs/message_dialog.h"
#include "settings_fixture.h"
#include "windows/settings_values.h"

namespace {

using namespace settings_test;

// Checks the two pure functions without a dialog. preselect_source turns a stored id into the row
// to show and the id to tell the core; saved_source_id goes the other way, from the row left in
// the control to the id to store.
TEST(SourcePreselection, TheStoredIdChoosesTheRowAndTheIdTold)
{
    // Id 2 sits in rows 1 and 2, so a search that returned the last match would be caught; id 3 is
    // therefore in row 3.
    const std::vector<ZTRawName> ids = {filled(1), filled(2), filled(2), filled(3)};
    const struct {
        const char* what;
        ZTRawName stored;
        std::vector<ZTRawName> ids;
        // Row and told id are checked apart because they can disagree: the default and the
        // no-source id both show row 0, yet are passed on unchanged instead of becoming filled(1).
        // Only an ordinary id that is missing from the list, such as filled(9), is replaced by row
        // 0's.
        int32_t row;
        ZTRawName told;
    } cases[] = {
        {"the default id is told as it is", default_source_id, ids, 0, default_source_id},
        {"disabled capture stays disabled", no_source_id, ids, 0, no_source_id},
        {"a present id", filled(3), ids, 3, filled(3)},
        {"equal ids: the first", filled(2), ids, 1, filled(2)},
        {"a gone id: row 0's", filled(9), ids, 0, filled(1)},
        {"no entries: nothing", filled(1), {}, -1, ZTRawName{}},
    };
    for (const auto& c : cases) {
        const SourceChoice choice = preselect_source(c.stored, c.ids);
        EXPECT_EQ(choice.row, c.row) << c.what;
        EXPECT_EQ(choice.id, c.told) << c.what;
    }
    // What "Ok" stores.
    const SourceChoice preselected_default{0, default_source_id};
    // The disabled flag wins over the row: row 1 is valid here, and the no-source id is stored all
    // the same.
    EXPECT_EQ(saved_source_id(true, ids, 1), no_source_id);
    EXPECT_EQ(saved_source_id(false, ids, 3), filled(3));
    // Row 0 is still the preselected row, so the preselected id is kept. Storing filled(1) instead
    // would tie a user who never touched the list to one particular device.
    EXPECT_EQ(saved_source_id(false, ids, 0, preselected_default), default_source_id) << "untouched";
    EXPECT_EQ(saved_source_id(false, ids, 1, preselected_default), filled(2)) << "another row chosen";
    // The row has not moved from the preselected one, but the preselected id means "no capture".
    // With the disabled flag off that id must not come back, so the row's own id is used.
    EXPECT_EQ(saved_source_id(false, ids, 0, {0, no_source_id}), filled(1)) << "capture enabled again";
    // An empty list and a bad row are told apart. Without entries the default id is stored, while
    // a list with entries and a row outside 0 to 3 gives the no-source id; row 4 is the first one
    // past the end.
    EXPECT_EQ(saved_source_id(false, {}, -1), default_source_id);
    EXPECT_EQ(saved_source_id(false, ids, -1), no_source_id);
    EXPECT_EQ(saved_source_id(false, ids, 4), no_source_id);
}

class SettingsValues : public SettingsDialogTest {};

// One stored file (and core) per row; what the controls show.
TEST_F(SettingsValues, LoadingShowsTheStoredFileInTheControls)
{
    // The rows below fill these members by position, so a new member or a changed order affects
    // each of them. An empty function or an empty first string means that step has nothing to
    // change.
    struct Case {
        const char* what;
        std::function<void(AppSettings&)> edit;
        // Applied to the text after the settings are written, which lets a case put a word into
        // the file without going through the settings object.
        std::pair<std::string, std::string> file_edit;  // text replaced in the stored file
        std::function<void(Catalogue&)> change_core;
        bool pipewire = false;
        bool no_core = false;
        // Each told pair is the kind of list, 0 for audio and 1 for video, followed by the id the
        // core was given.
        std::function<void(SettingsDialog&, const std::vector<std::pair<int32_t, ZTRawName>>& told)> check;
    };
    const std::vector<Case> cases = {
        {"defaults", {}, {}, {}, false, false,
         [](SettingsDialog& d, const auto& told) {
             EXPECT_EQ(rows(d.audio_source_combobox), (std::vector<std::string>{"Microphone", "Headset"}));
             EXPECT_EQ(d.audio_source_combobox->get_active_row_number(), 0);
             // Both lists show row 0, but the core hears the default id and not the id of the
             // device in that row.
             EXPECT_EQ(told, (std::vector<std::pair<int32_t, ZTRawName>>{{0, default_source_id},
                                                                         {1, default_source_id}}));
             EXPECT_EQ(rows(d.video_encoder_combobox),
                       (std::vector<std::string>{"1920x1080@60 Hz", "1280x720@30 Hz", "Automatic best"}));
             EXPECT_EQ(d.video_encoder_combobox->get_active_row_number(), 2) << "the stored automatic mode";
             EXPECT_EQ(rows(d.bitrate_policy_combobox),
                       (std::vector<std::string>{"Adaptive bitrate", "Constant bitrate"}));
             const auto playback = rows(d.playback_method_combobox);
             // An assertion that stops here, because the lines below index up to element 7 and
             // would read past a shorter list.
             ASSERT_EQ(playback.size(), 8u);
             EXPECT_EQ(playback[0], "Minimum latency / no buffer");
             EXPECT_EQ(playback[7], "Smooth playback / buffer 3000 millisecond(s)");
             // The default file holds a delay of "500", which is row 2; a later case replaces
             // exactly that text.
             EXPECT_EQ(d.playback_method_combobox->get_active_row_number(), 2);
             EXPECT_EQ(rows(d.video_decoder_combobox),
                       (std::vector<std::string>{"Automatic best",
                                                 "Platform hardware decoder / VA-API / H.264 / 4096x2304@60 Hz max.",
                                                 "Third party software decoder / libav / VP9 / 3840x2160@30 Hz max."}));
             EXPECT_TRUE(d.capture_mouse_checkbutton->get_active());
             EXPECT_FALSE(d.video_ontop_checkbox->get_active());
             EXPECT_FALSE(d.audio_disable_checkbutton->get_active());
             EXPECT_TRUE(d.audio_source_combobox->get_sensitive());
         }},
        {"an unknown policy word reads as adaptive",
         [](AppSettings& s) { s.bitrate_policy->from_string("constant"); }, {"\"constant\"", "\"fast\""}, {}, false, false,
         [](SettingsDialog& d, const auto&) { EXPECT_EQ(d.bitrate_policy_combobox->get_active_row_number(), 0); }},
        {"an unknown delay reads as 3000", {}, {"\"500\"", "\"750\""}, {}, false, false,
         [](SettingsDialog& d, const auto&) { EXPECT_EQ(d.playback_method_combobox->get_active_row_number(), 7); }},
        {"decoder 7 of 3", [](AppSettings& s) { *s.video_decoder = ZTXMLNumberObject(7); }, {}, {}, false, false,
         [](SettingsDialog& d, const auto&) { EXPECT_EQ(d.video_decoder_combobox->get_active_row_number(), 0); }},
        {"stored display, mode and microphone",
         [](AppSettings& s) {
             *s.video_device = ZTXMLUUIDObject(filled(0xB2));
             *s.audio_device = ZTXMLUUIDObject(filled(0xA2));
             *s.video_resolution = ZTXMLResolutionObject({3840, 2160, 30000, 1001});
             *s.video_ontop = ZTXMLBooleanObject(true);
             *s.capture_mouse_pointer = ZTXMLBooleanObject(false);
         },
         {}, {}, false, false,
         [](SettingsDialog& d, const auto& told) {
             // Display 2 is chosen by its id, and the resolution list below follows it: the list
             // holds that display's single mode and has no automatic row.
             EXPECT_EQ(d.video_source_combobox->get_active_row_number(), 1);
             EXPECT_EQ(d.audio_source_combobox->get_active_row_number(), 1);
             EXPECT_EQ(told, (std::vector<std::pair<int32_t, ZTRawName>>{{0, filled(0xA2)}, {1, filled(0xB2)}}));
             // 30000/1001 is about 29.97, and the text shows only the whole part, so the row reads
             // 29 Hz and not 30.
             EXPECT_EQ(rows(d.video_encoder_combobox), std::vector<std::string>{"3840x2160@29 Hz"});
             EXPECT_EQ(d.video_encoder_combobox->get_active_row_number(), 0);
             EXPECT_TRUE(d.video_ontop_checkbox->get_active());
             EXPECT_FALSE(d.capture_mouse_checkbutton->get_active());
         }},
        {"a gone display, a microphone listed twice",
         [](AppSettings& s) {
             *s.video_device = ZTXMLUUIDObject(filled(0xB9));
             *s.audio_device = ZTXMLUUIDObject(filled(0xA2));
         },
         {}, [](Catalogue& c) { c.audio.push_back({"Headset again", filled(0xA2)}); }, false, false,
         [](SettingsDialog& d, const auto& told) {
             // The added entry puts id 0xA2 in rows 1 and 2.
             EXPECT_EQ(d.audio_source_combobox->get_active_row_number(), 1) << "the first of the equal ids";
             EXPECT_EQ(d.video_source_combobox->get_active_row_number(), 0);
             // 0xB9 is not in the list, so the core is told 0xB1, the id of the row that is shown.
             // A stored default id, in contrast, would have been passed on as it is.
             EXPECT_EQ(told, (std::vector<std::pair<int32_t, ZTRawName>>{{0, filled(0xA2)}, {1, filled(0xB1)}}))
                 << "the gone display: row 0's id";
         }},
        {"disabled audio", [](AppSettings& s) { *s.audio_device = ZTXMLUUIDObject(no_source_id); }, {}, {}, false,
         false,
         [](SettingsDialog& d, const auto& told) {
             EXPECT_TRUE(d.audio_disable_checkbutton->get_active());
             EXPECT_FALSE(d.audio_source_combobox->get_sensitive());
             ASSERT_FALSE(told.empty());
             // Row 0 may be selected in the greyed list, but telling its id would start capture
             // from a microphone the user had switched off.
             EXPECT_EQ(told[0], (std::pair<int32_t, ZTRawName>{0, no_source_id})) << "capture stays off";
         }},
        {"no sources", {}, {}, [](Catalogue& c) { c.audio.clear(), c.video.clear(); }, false, false,
         [](SettingsDialog& d, const auto& told) {
             // An empty list still gets one placeholder row and is greyed out. That row stands for
             // no device, which is why nothing at all may be told to the core below.
             EXPECT_EQ(rows(d.audio_source_combobox), std::vector<std::string>{"No sources"});
             EXPECT_EQ(rows(d.video_source_combobox), std::vector<std::string>{"No sources"});
             EXPECT_EQ(rows(d.video_encoder_combobox), std::vector<std::string>{"Not available"});
             EXPECT_FALSE(d.audio_source_combobox->get_sensitive());
             EXPECT_FALSE(d.video_source_combobox->get_sensitive());
             EXPECT_FALSE(d.video_encoder_combobox->get_sensitive());
             EXPECT_TRUE(told.empty());
         }},
        {"PipeWire capture",
         [](AppSettings& s) {
             s.video_resolution_profile->from_string("high");
             *s.video_ontop = ZTXMLBooleanObject(true);
         },
         {}, {}, true, false,
         [](SettingsDialog& d, const auto&) {
             // With PipeWire the list offers resolution profiles in place of a display's modes,
             // and the stored profile "high" picks row 3.
             EXPECT_EQ(rows(d.video_encoder_combobox),
                       (std::vector<std::string>{"Automatic best", "Maximum resolution", "Super resolution",
                                                 "High resolution", "Medium resolution", "Classic resolution",
                                                 "Low resolution"}));
             EXPECT_EQ(d.video_encoder_combobox->get_active_row_number(), 3);
             // The file has this value set to true; the control must show it off and greyed
             // regardless.
             EXPECT_FALSE(d.video_ontop_checkbox->get_active());
             EXPECT_FALSE(d.video_ontop_checkbox->get_sensitive());
         }},
        {"no core", {}, {}, {}, false, true,
         [](SettingsDialog& d, const auto&) {
             EXPECT_EQ(rows(d.video_decoder_combobox), std::vector<std::string>{"Not available"});
             EXPECT_FALSE(d.video_decoder_combobox->get_sensitive());
             EXPECT_EQ(rows(d.audio_source_combobox), std::vector<std::string>{"No sources"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the text edit, which works on the file that this call leaves behind.
        start_case(c.change_core, c.edit);
        if (!c.file_edit.first.empty()) {
            std::string text = file_text(settings_file());
            const auto at = text.find(c.file_edit.first);
            // Guards the case itself: if the stored format changed and the text were no longer
            // found, the case would otherwise stop testing what its name says, and replace() would
            // throw on npos.
            ASSERT_NE(at, std::string::npos) << text;
            text.replace(at, c.file_edit.first.size(), c.file_edit.second);
            // The temporary stream is closed at the end of this statement, so the new text is on
            // disk before the dialog reads it.
            std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << text;
        }
        // Written in both directions on each round, so that the PipeWire case does not leak into
        // the one after it.
        ZTConfig::instance()->pipewire_capture = c.pipewire ? 1 : 0;
        // The old engine is gone before a new one is made, and in the "no core" case the pointer
        // simply stays empty while the dialog opens.
        engine.reset();
        if (!c.no_core) {
            engine = std::make_unique<TestEngine>();
            serve(*engine, core);
        }
        const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL);
        ASSERT_TRUE(dialog);
        c.check(*dialog, told_sources());
        // The next case starts with a fresh record of calls.
        engine.reset();
    }
}

// The stored file of the "Ok" tests: every value on a row the controls
// can show, so that an untouched dialog writes it back as it was.
void store_reachable(AppSettings& s)
{
    *s.audio_device = ZTXMLUUIDObject(filled(0xA2));
    *s.video_device = ZTXMLUUIDObject(filled(0xB1));
    *s.video_resolution = ZTXMLResolutionObject({1280, 720, 30, 1});
    // Deliberately not row 0: constant is row 1, so a control that failed to load would show up as
    // a changed file or as a 0 in the command sent.
    s.bitrate_policy->from_string("constant");
    *s.video_decoder = ZTXMLNumberObject(2);
    s.user_name->from_string("Blue Falcon");
    *s.video_brightness = ZTXMLNumberObject(77);
}

// Follows one untouched "Ok" along its three ways out: requests to the engine, posted commands and
// the settings file. The values come from store_reachable; those it leaves alone, such as the
// playback delay, keep their defaults.
TEST_F(SettingsValues, OkUntouchedTellsTheCoreEveryValueAndWritesTheFileBackEqual)
{
    typical_core();
    store(store_reachable);
    const std::string before = file_text(settings_file());

    ASSERT_TRUE(run_dialog_with(Gtk::RESPONSE_OK));
    // The pair of sources appears twice, once from opening the dialog and once from "Ok".
    EXPECT_EQ(told_sources(), (std::vector<std::pair<int32_t, ZTRawName>>{
                                  {0, filled(0xA2)}, {1, filled(0xB1)}, {0, filled(0xA2)}, {1, filled(0xB1)}}));
    ASSERT_EQ(calls(0x5445).size(), 1u);
    // The 2 at offset 4 is the decoder number that store_reachable put in the file.
    EXPECT_EQ(calls(0x5445)[0].request, core_rig::Payload(8).put<int32_t>(0, 1).put<int32_t>(4, 2).bytes);
    ASSERT_EQ(calls(0x5425).size(), 1u);
    netvideo_mode mode{};
    // The mode lies 140 bytes into the request. It is copied out because the request is a plain
    // byte buffer, which need not be aligned for the struct.
    std::memcpy(&mode, calls(0x5425)[0].request.data() + 140, sizeof mode);
    EXPECT_TRUE(netvideo_mode_equals(mode, {1280, 720, 30, 1}));

    // 0x340A is posted last: the others are in by then.
    ASSERT_TRUE(commands.wait_for(0x340A, 1)) << "waited for the pointer-capture command";
    const auto policy = commands.of_type(0x3407);
    ASSERT_EQ(policy.size(), 1u);
    // 1 is the constant policy, the same number as its row in the control.
    EXPECT_EQ(policy[0].payload, core_rig::Payload(4).put<int32_t>(0, 1).bytes);
    const auto latency = commands.of_type(0x3406);
    ASSERT_EQ(latency.size(), 1u);
    // The last field is the default delay in nanoseconds: 500 ms times 1,000,000 is 500,000,000.
    EXPECT_EQ(latency[0].payload, core_rig::Payload(40)
                                      .put<int32_t>(0, -1)
                                      .put<uint64_t>(8, 0x8000000000000000ull)
                                      .put<uint64_t>(16, 0x8000000000000000ull)
                                      .put<uint64_t>(24, 0x8000000000000000ull)
                                      .put<int64_t>(32, 500000000)
                                      .bytes);
    EXPECT_EQ(commands.of_type(0x340A)[0].payload, core_rig::Payload(8).put<int32_t>(0, 1).put<int32_t>(4, 1).bytes);
    EXPECT_TRUE(commands.of_type(0x3900).empty()) << "name and avatar were not edited";

    // Compares the whole text, so a value that was dropped, reordered or formatted differently
    // fails as well.
    EXPECT_EQ(file_text(settings_file()), before);
    EXPECT_EQ(stored()->video_brightness->value(), 77) << "a value the dialog does not show";
}

// The dialog-level counterpart of the "untouched" check above: row 0 is showing in both source
// lists, yet its device id must not reach the file.
TEST_F(SettingsValues, AnUntouchedDefaultSourceStaysTheDefault)
{
    typical_core();
    ASSERT_TRUE(run_dialog_with(Gtk::RESPONSE_OK));
    EXPECT_EQ(stored()->audio_device->raw(), default_source_id);
    EXPECT_EQ(stored()->video_device->raw(), default_source_id);
    // The display offers an automatic mode, which the stored one matched.
    EXPECT_EQ(stored()->video_resolution->to_string(), "0x0@0 Hz");
}

// What "Ok" stores after one change, one row each.
TEST_F(SettingsValues, OkStoresWhatTheControlsShow)
{
    // An empty act leaves the dialog untouched, so whatever differs in the file then comes from
    // the changed core alone. check receives the settings as read back after "Ok".
    struct Case {
        const char* what;
        std::function<void(Catalogue&)> change_core;
        std::function<void(SettingsDialog&)> act;
        std::function<void(AppSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"disabled audio stores the no-source id", {},
         [](SettingsDialog& d) { d.audio_disable_checkbutton->clicked(); },
         [](AppSettings& s) { EXPECT_EQ(s.audio_device->raw(), no_source_id); }},
        {"no audio source stores the default id", [](Catalogue& c) { c.audio.clear(); }, {},
         [](AppSettings& s) { EXPECT_EQ(s.audio_device->raw(), default_source_id); }},
        {"another display and row",
         {},
         [](SettingsDialog& d) {
             // Only the display is changed here, not the resolution. Its list is filled again for
             // Display 2, whose one mode is then what "Ok" stores.
             d.video_source_combobox->set_active(1);
             d.playback_method_combobox->set_active(0);
             d.bitrate_policy_combobox->set_active(0);
             d.video_ontop_checkbox->set_active(true);
             d.capture_mouse_checkbutton->set_active(false);
         },
         [](AppSettings& s) {
             EXPECT_EQ(s.video_device->raw(), filled(0xB2));
             // The exact rate 30000/1001 does not survive the trip through the row's text; it is
             // stored as a whole 29.
             EXPECT_EQ(s.video_resolution->to_string(), "3840x2160@29 Hz") << "the rate as its text reads";
             EXPECT_EQ(s.playback_delay->to_string(), "0");
             EXPECT_EQ(s.bitrate_policy->to_string(), "adaptive");
             EXPECT_TRUE(s.video_ontop->value());
             EXPECT_FALSE(s.capture_mouse_pointer->value());
         }},
        {"a refused decoder keeps the stored one", [](Catalogue& c) { c.decoder_answer = -91; },
         [](SettingsDialog& d) { d.video_decoder_combobox->set_active(1); },
         [](AppSettings& s) { EXPECT_EQ(s.video_decoder->value(), 2); }},
        {"an invalid resolution row stores nothing", {},
         [](SettingsDialog& d) { d.video_encoder_combobox->set_active(-1); },
         [](AppSettings& s) { EXPECT_EQ(s.video_resolution->to_string(), "1280x720@30 Hz"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every row starts again from store_reachable, so no change carries over from the row
        // before.
        start_case(c.change_core, store_reachable);
        ASSERT_TRUE(run_dialog_with(Gtk::RESPONSE_OK, c.act));
        c.check(*stored());
    }
}

// The decoder and the sources behave differently without an engine. The decoder keeps its stored
// 2, whereas the empty audio list makes "Ok" replace the stored 0xA2 with the default id.
TEST_F(SettingsValues, WithoutTheEngineOkSavesAllButTheDecoder)
{
    typical_core();
    store(store_reachable);
    stop_engine();
    ASSERT_TRUE(run_dialog_with(Gtk::RESPONSE_OK, [](SettingsDialog& d) { d.video_ontop_checkbox->set_active(true); }));
    const auto s = stored();
    EXPECT_TRUE(s->video_ontop->value());
    EXPECT_EQ(s->video_decoder->value(), 2) << "no engine took the choice";
    EXPECT_EQ(s->audio_device->raw(), default_source_id) << "no sources without the engine";
}

TEST_F(SettingsValues, ASaveThatFailsIsTold)
{
    typical_core();
    // The settings folder cannot be made: a file stands in its place.
    std::filesystem::remove_all(settings_folder());
    std::ofstream(settings_folder()) << "in the way";
    std::string told;
    // Registered before the dialog runs, because the message appears while run_dialog_with is
    // still under way and has to be answered from inside it.
    window_test::when_shown<MessageDialog>([this] { return app->find_window<MessageDialog>(WindowKey{}); },
                                           [&](MessageDialog& message) {
                                               told = message.message_label->get_text();
                                               message.response(Gtk::RESPONSE_OK);
                                           });
    ASSERT_TRUE(run_dialog_with(Gtk::RESPONSE_OK));
    EXPECT_EQ(told, "The settings could not be saved.");
    // Takes the blocking file away again, so that the settings folder can be made afterwards.
    std::filesystem::remove(settings_folder());
}

TEST_F(SettingsValues, CancelEscapeAndCloseChangeNothing)
{
    typical_core();
    store(store_reachable);
    const std::string before = file_text(settings_file());
    const std::vector<std::pair<const char*, std::function<void(SettingsDialog&)>>> endings = {
        {"Cancel", [](SettingsDialog& d) { d.cancel_button->clicked(); }},
        {"Escape", [](SettingsDialog& d) { g_signal_emit_by_name(d.gobj(), "close"); }},
        {"the close button", [](SettingsDialog& d) { d.close(); }},
    };
    // Not a structured binding: clang 14 refuses to capture one in a lambda.
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.first);
        // The engine is shared by the three rounds and keeps its record, so each round looks only
        // at calls from this index on.
        const auto calls_before = engine->calls().size();
        bool ended = false;
        // create_window returns only when the dialog has ended, so the edits and the ending must
        // be in place before it is called.
        window_test::when_shown<SettingsDialog>([this] { return app->find_window<SettingsDialog>(WindowKey{}); },
                                                [&](SettingsDialog& d) {
                                                    // Makes three kinds of unsaved change, to the
                                                    // controls, the audio switch and the avatar, so that
                                                    // there is something for each ending to throw away.
                                                    d.on_default_clicked();
                                                    d.audio_disable_checkbutton->clicked();
                                                    ASSERT_TRUE(d.take_avatar_file(VELMORA_SOURCE_DIR
                                                                                   "/fuzz/corpus/fuzz_avatar/blue.png"));
                                                    ending.second(d);
                                                    ended = true;
                                                });
        const auto dialog = create_window<SettingsDialog>(handle(), {}, WindowKey{});
        ASSERT_TRUE(dialog);
        // Proves the handler ran to its end; without this, a dialog that was never edited would
        // pass the checks below.
        EXPECT_TRUE(ended);
        EXPECT_FALSE(dialog->get_visible());
        EXPECT_EQ(file_text(settings_file()), before);
        // Opening tells the two sources; nothing after.
        const auto all = engine->calls();
        // Keeps just the source, decoder and mode requests, the three kinds that "Ok" would send.
        // Two source requests, audio and video, are what opening alone accounts for.
        std::vector<uint32_t> codes;
        for (size_t i = calls_before; i < all.size(); ++i)
            if (all[i].code == 0x5417 || all[i].code == 0x5445 || all[i].code == 0x5425)
                codes.push_back(all[i].code);
        EXPECT_EQ(codes, (std::vector<uint32_t>{0x5417, 0x5417}));
    }
    // An absent command cannot be waited for, so pending work is given time to finish before the
    // list is found empty.
    window_test::settle();
    EXPECT_TRUE(commands.messages().empty());
}

TEST_F(SettingsValues, AViewerOnlyCopyShowsTwoPagesAndStillSavesTheStreamerValues)
{
    typical_core();
    store(store_reachable);
    ZTConfig::instance()->streamer_role = 0;
    // Each flag starts as the opposite of what is expected, so a callback that never ran fails all
    // four checks.
    bool streamer_shown = true, capture_shown = true, general_shown = false, viewer_shown = false;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_OK, [&](SettingsDialog& d) {
        streamer_shown = d.streamer_grid->get_visible();
        capture_shown = d.capture_box->get_visible();
        general_shown = d.general_grid->get_visible();
        viewer_shown = d.viewer_grid->get_visible();
    });
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(streamer_shown);
    EXPECT_FALSE(capture_shown);
    EXPECT_TRUE(general_shown);
    EXPECT_TRUE(viewer_shown);
    EXPECT_EQ(told_sources().size(), 4u) << "opened and saved both lists";
    // The audio list is on a page this user never sees, but its value must still come through "Ok"
    // unchanged and not be reset.
    EXPECT_EQ(stored()->audio_device->raw(), filled(0xA2));
    ASSERT_TRUE(commands.wait_for(0x340A, 1)) << "waited for the pointer-capture command";
}

TEST_F(SettingsValues, ADeviceChangeRefillsItsListWithTheStoredChoice)
{
    typical_core();
    store(store_reachable);
    std::vector<std::string> audio_rows, video_rows;
    int32_t audio_row = -1;
    const auto dialog = run_dialog_with(Gtk::RESPONSE_CANCEL, [&](SettingsDialog& d) {
        d.audio_source_combobox->set_active(0);  // the user's choice, replaced by the stored one
        // The stored headset stays in the list behind a new first entry, so the refill should
        // select row 1, not the row 0 just chosen by hand.
        core.audio = {{"Webcam", filled(0xA3)}, {"Headset", filled(0xA2)}};
        // The video devices change too, but no video change is announced; the unchanged video rows
        // at the end show that only the announced list is read again.
        core.video.push_back({"Display 3", filled(0xB3)});
        // Counted after the manual choice, so that only what the refill tells can end the wait
        // below.
        const auto told_before = told_sources().size();
        // The centre calls on its own thread; a second argument other
        // than 0 is not a device change.
        std::thread([&d] {
            // The call to be ignored goes first, followed by the real one. Joining the thread only
            // means both calls have returned, not that the list is filled, hence the wait.
            d.source_changed(0, 1, 0, nullptr, "");
            d.source_changed(0, 0, 0, nullptr, "");
        }).join();
        EXPECT_TRUE(window_test::wait_until([&] { return told_sources().size() > told_before; }))
            << "waited for the audio list to be filled again";
        audio_rows = rows(d.audio_source_combobox);
        audio_row = d.audio_source_combobox->get_active_row_number();
        video_rows = rows(d.video_source_combobox);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(audio_rows, (std::vector<std::string>{"Webcam", "Headset"}));
    EXPECT_EQ(audio_row, 1);
    // The refill also tells the core the stored id again, so that the running capture matches the
    // row shown.
    EXPECT_EQ(told_sources().back(), (std::pair<int32_t, ZTRawName>{0, filled(0xA2)}));
    EXPECT_EQ(video_rows, (std::vector<std::string>{"Display 1", "Display 2"})) << "only the audio list changed";
}

}  // namespace
