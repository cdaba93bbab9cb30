/*
 * Lets the user edit the stored settings in a modal dialog. The constructor looks up the widgets,
 * connects their signals and then has load_settings fill the controls, which already fires some of
 * the handlers. run listens for device and theme changes while the dialog is open and calls
 * save_settings for the OK response alone. Until then edits live in the widgets and in a few
 * members: the entered name, the chosen picture and the count of avatar changes. Combo rows are
 * plain indexes into lists, so filling and saving must use the same order.
 */
#include "windows/settings_dialog.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/filechooserdialog.h>

#include <algorithm>

#include <glibmm/markup.h>

#include "avatar/avatar.h"
#include "dialogs/dialog_texts.h"
#include "dialogs/message_dialog.h"
#include "dialogs/textinput_dialog.h"
#include "mmfw_codec.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/runtime_config.h"
#include "settings/settings_manager.h"
#include "base/app_info.h"
#include "base/text_utils.h"
#include "style/css.h"
#include "texts/interface_texts.h"
#include "window/opener_tooltip.h"
#include "window/window_factory.h"
#include "windows/gui_thread.h"
#include "windows/settings_profile.h"
#include "windows/settings_values.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t help_picture = 152;
constexpr uint32_t name_input_picture = 129;
constexpr int help_side = 18;

// The widget type follows from the member that is passed in. An id that the document lacks, or one
// of another type, leaves the pointer null.
template <class Widget>
void look_up(const Glib::RefPtr<Gtk::Builder>& builder, const char* id, Widget*& widget)
{
    builder->get_widget(id, widget);
}

std::shared_ptr<AppSettings> read_settings()
{
    DiskIO disk;
    VelmoraAppPath paths;
    return AppSettingsManager::instance()->load_settings(disk, paths);
}

// Keeps the order of the sources, so that an index into the ids is also the row in the combo box.
template <class Source>
std::vector<ZTRawName> ids_of(const std::vector<Source>& sources)
{
    std::vector<ZTRawName> ids;
    for (const auto& source : sources)
        ids.push_back(source.id);
    return ids;
}

// Shows one greyed-out row in place of a list. Row 0 is active afterwards although it stands for
// no entry, so code that reads the row must also check the list behind it. The filling methods
// make the box sensitive again when they have real rows.
void only_row(Gtk::ComboBoxText* combo, const char* text)
{
    combo->remove_all();
    combo->append(translated(text));
    combo->set_active(0);
    combo->set_sensitive(false);
}

std::string velname_word(bool lower)
{
    return VelmoraAppInfo().velname(lower);
}

// N_ only marks the texts for translation; help_text translates them when they are shown. The two
// entries without a text get theirs composed in help_text, but they must stay in the table,
// because the constructor finds the help buttons through it.
const std::vector<std::pair<const char*, const char*>>& help_sources()
{
    static const std::vector<std::pair<const char*, const char*>> texts = {
        {"capture_help_button", N_("Enable or disable capture pointer during streaming")},
        {"audio_help_button", N_("This audio device will be used as source for streaming")},
        {"video_help_button", N_("This display will be used as source for streaming")},
        {"encoder_help_button",
         N_("This is encoder video resolution with downscale feature, affected only on single channel streamer")},
        {"bitrate_help_button", nullptr},
        {"playback_help_button", nullptr},
        {"decoder_help_button", N_("This is preferred video decoder with the maximum supported resolution")},
        {"window_help_button", N_("The video playback window is always on top of other windows")},
    };
    return texts;
}

}  // namespace

SettingsDialog::SettingsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject)
{
    look_up(builder, "ok_button", ok_button);
    look_up(builder, "default_button", default_button);
    look_up(builder, "cancel_button", cancel_button);
    look_up(builder, "general_grid", general_grid);
    look_up(builder, "streamer_grid", streamer_grid);
    look_up(builder, "viewer_grid", viewer_grid);
    look_up(builder, "avatar_label", avatar_label);
    look_up(builder, "avatar_event_box", avatar_event_box);
    look_up(builder, "avatar_image", avatar_image);
    look_up(builder, "username_label", username_label);
    look_up(builder, "velname_event_box", velname_event_box);
    look_up(builder, "velname_label", velname_label);
    look_up(builder, "appearance_box", appearance_box);
    look_up(builder, "appearance_label", appearance_label);
    look_up(builder, "capture_box", capture_box);
    look_up(builder, "capture_mouse_checkbutton", capture_mouse_checkbutton);
    look_up(builder, "audio_source_label", audio_source_label);
    look_up(builder, "audio_source_combobox", audio_source_combobox);
    look_up(builder, "audio_disable_checkbutton", audio_disable_checkbutton);
    look_up(builder, "video_source_label", video_source_label);
    look_up(builder, "video_source_combobox", video_source_combobox);
    look_up(builder, "video_encoder_label", video_encoder_label);
    look_up(builder, "video_encoder_combobox", video_encoder_combobox);
    look_up(builder, "bitrate_policy_label", bitrate_policy_label);
    look_up(builder, "bitrate_policy_combobox", bitrate_policy_combobox);
    look_up(builder, "playback_method_label", playback_method_label);
    look_up(builder, "playback_method_combobox", playback_method_combobox);
    look_up(builder, "video_decoder_label", video_decoder_label);
    look_up(builder, "video_decoder_combobox", video_decoder_combobox);
    look_up(builder, "video_ontop_checkbox", video_ontop_checkbox);
    for (const char* id : {"general1_separator", "general2_separator", "general3_separator", "streamer1_separator",
                           "streamer2_separator", "streamer3_separator", "viewer1_separator", "viewer2_separator"}) {
        Gtk::Separator* separator = nullptr;
        look_up(builder, id, separator);
        // Missing separators are kept as null pointers, which is why on_theme_changed tests each
        // one.
        separators.push_back(separator);
    }

    const bool streamer = ZTConfig::instance()->streamer_role != 0;
    for (const auto& [id, text] : help_sources()) {
        Gtk::Button* button = nullptr;
        look_up(builder, id, button);
        help_buttons.emplace_back(id, button);
    }

    ZUCSSLabel name_style;
    name_style.set_color(0x007aff).set_font_bold();
    if (velname_label)
        name_style.apply_to(*velname_label);
    // Asks for the button events that the release handlers connected below wait for.
    for (Gtk::EventBox* box : {velname_event_box, avatar_event_box})
        if (box)
            box->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);

    // These handlers also run when code changes the widgets: set_active on the check button emits
    // clicked if the state changes, and a combo box emits changed. They must therefore cope with
    // half-filled lists during load_settings.
    audio_disable_checkbutton->signal_clicked().connect(sigc::mem_fun(*this, &SettingsDialog::on_audio_disable_clicked));
    video_source_combobox->signal_changed().connect(sigc::mem_fun(*this, &SettingsDialog::on_video_source_changed));
    default_button->signal_clicked().connect(sigc::mem_fun(*this, &SettingsDialog::on_default_clicked));
    velname_event_box->signal_button_release_event().connect([this](GdkEventButton*) {
        open_hiding_tooltip(*velname_event_box, [this] { on_profile_clicked(); });
        return false;
    });
    avatar_event_box->signal_button_release_event().connect([this](GdkEventButton*) {
        open_hiding_tooltip(*avatar_event_box, [this] { on_avatar_clicked(); });
        return false;
    });
    signal_show().connect(sigc::mem_fun(*this, &SettingsDialog::on_shown));
    signal_hide().connect([this] { help_popovers.clear(); });
    // A click on the dialog outside its buttons closes the help popovers.
    add_events(Gdk::BUTTON_PRESS_MASK);
    signal_button_press_event().connect(
        [this](GdkEventButton*) {
            // Walks a copy, because a popover that closes calls on_closed, which erases it from
            // help_popovers and would invalidate the iterators of the loop.
            for (const auto& popover : std::vector(help_popovers))
                popover->popdown();
            // The click goes on to the widget below; closing the popovers does not consume it.
            return false;
        },
        false);
    // Escape while a help popover is open closes the popovers only: the
    // dialog's own Escape would close it and drop what was changed in it.
    signal_key_press_event().connect(
        [this](GdkEventKey* key) {
            // With no popover open the key passes on and the dialog handles Escape as usual. The
            // final false of this connect places the handler before the default one, which would
            // otherwise act first.
            if (key->keyval != GDK_KEY_Escape || help_popovers.empty())
                return false;
            for (const auto& popover : std::vector(help_popovers))
                popover->popdown();
            return true;
        },
        false);
    // The init captures copy the id and the pointer into the handler, since the loop's own names
    // end with each pass.
    for (const auto& [id, button] : help_buttons) {
        if (!button)
            continue;
        // The button's "Help" would be drawn over the popover below it.
        button->signal_clicked().connect([this, id = id, button = button] {
            open_hiding_tooltip(*button, [this, &id, button] { show_help_popover(*button, help_text(id)); });
        });
    }

    // The title belongs to the container that holds the page, not to the page, so it is set on the
    // parent as a child property. The closing nullptr ends the argument list of the C call.
    for (auto [grid, title] : {std::pair{general_grid, "General"}, std::pair{streamer_grid, "Streamer"},
                               std::pair{viewer_grid, "Viewer"}})
        if (grid && grid->get_parent())
            gtk_container_child_set(GTK_CONTAINER(grid->get_parent()->gobj()), GTK_WIDGET(grid->gobj()), "title",
                                    translated(title).c_str(), nullptr);
    appearance_label->set_text(translated("Appearance"));
    ok_button->set_label(translated("Ok"));
    cancel_button->set_label(translated("Cancel"));
    default_button->set_label(translated("Default"));
    username_label->set_text(velname_word(false));
    avatar_label->set_text(translated("Avatar picture"));
    if (capture_mouse_checkbutton)
        capture_mouse_checkbutton->set_label(translated("Capture mouse pointer"));
    audio_source_label->set_text(translated("Audio capture source"));
    video_source_label->set_text(translated("Video capture source"));
    video_encoder_label->set_text(translated("Video encoder resolution"));
    bitrate_policy_label->set_text(translated("Bitrate policy"));
    audio_disable_checkbutton->set_label(translated("Disable audio capture"));
    playback_method_label->set_text(translated("Playback method"));
    video_decoder_label->set_text(translated("Video decoder"));
    video_ontop_checkbox->set_label(translated("Viewer window always on top"));
    set_title(translated("Settings"));

    // Without the streamer role these parts are only hidden. load_settings still fills their
    // widgets and save_settings still reads them, so they have to exist in either role.
    if (!streamer) {
        streamer_grid->hide();
        capture_box->hide();
        // show_all at the run would show them again.
        streamer_grid->set_no_show_all(true);
        capture_box->set_no_show_all(true);
    }

    // Has to follow the look-ups and the connections above: it uses the widgets without creating
    // them and counts on on_audio_disable_clicked to grey out the audio list.
    load_settings();

    ZUCSSButton help_style;
    help_style.set_border_width().set_min_width().set_min_height().set_border().set_border_image(ZUCSSObject())
        .set_background_image(ZUCSSObject());
    // The style text and the icon are made once and shared by all the help buttons of the loop.
    const std::string help_css = help_style.to_css();
    const auto icon = load_png_resource(help_picture);
    for (const auto& [id, button] : help_buttons) {
        if (!button || (id == "capture_help_button" && !streamer))
            continue;
        apply_css(*button, help_css, "circular");
        button->set_size_request(help_side, help_side);
        if (auto* image = dynamic_cast<Gtk::Image*>(button->get_child()))
            set_image_from_inline(image, icon, picture_encoded, help_side, help_side);
    }
    appearance_box->hide();
    appearance_box->set_no_show_all(true);
}

int SettingsDialog::run()
{
    // Keeps the dialog alive while the nested main loop runs, and serves as the pointer for both
    // registering and leaving.
    const auto self = shared_from_this();
    ZTCenterNotify::instance()->add_listener(self);
    const auto theme = ZUTheme::instance();
    // Colours the separators for the present theme; the observer then covers changes that come
    // while the dialog is open.
    on_theme_changed(theme->effective_state());
    theme->add_observer(self);
    // Closing takes the dialog out of its application: the messages of the
    // save need it still.
    application = get_application();
    const int response = VelmoraDialog::run();
    // Any other response leaves the stored settings as they were, since the edits sit only in the
    // dialog until here.
    if (response == Gtk::RESPONSE_OK)
        save_settings();
    theme->remove_observer(self);
    ZTCenterNotify::instance()->remove_listener(self);
    return response;
}

void SettingsDialog::on_theme_changed(int32_t theme)
{
    const uint32_t colour = theme == theme_light ? 0xdedede : theme == theme_dark ? 0x404040 : 0x000000;
    ZUCSSSeparator rule;
    rule.set_background_color(colour);
    for (Gtk::Separator* separator : separators)
        if (separator)
            rule.apply_to(*separator);
}

// Copies the kind and hands the work to the GUI thread, because refilling touches widgets. The
// posted call gets a weak pointer, so a pending one does not keep the dialog alive.
void SettingsDialog::source_changed(int32_t kind, int32_t second, int32_t, const uint8_t*, const std::string&)
{
    if (second != 0)
        return;
    post_to_gui(weak_from_this(), [kind](SettingsDialog& dialog) { dialog.on_source_changed(kind); });
}

void SettingsDialog::on_source_changed(int32_t kind)
{
    // The audio kind refills the audio list, the video kind the video list, and any other value
    // refills both. The false means that the stored resolution is not looked up again, so the
    // first row is chosen.
    if (kind != source_video)
        fill_audio_sources();
    if (kind != source_audio)
        fill_video_sources(false);
}

void SettingsDialog::on_shown()
{
    // The cursor belongs to the widget's window, which does not exist before the widget is
    // realized. That is why this waits for the show signal and is not done in the constructor.
    const auto hand = Gdk::Cursor::create(get_display(), Gdk::HAND2);
    for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(velname_event_box), static_cast<Gtk::Widget*>(avatar_event_box)})
        if (widget && widget->get_window())
            widget->get_window()->set_cursor(hand);
}

// Starts from an empty list, so that nothing of the previous one can remain after the refresh.
void SettingsDialog::refresh_sources()
{
    source_list = MediaSourceList{};
    source_list.refresh();
}

// ---------------------------------------------------------------- sources

void SettingsDialog::fill_audio_sources()
{
    const auto settings = read_settings();
    refresh_sources();
    audio_sources = source_list.audio;
    audio_choice = {};
    audio_source_combobox->remove_all();
    audio_source_combobox->set_sensitive(true);
    for (const auto& source : audio_sources)
        audio_source_combobox->append(source.name);
    // audio_choice has been emptied above and stays so, and no source is selected in this case.
    if (audio_sources.empty()) {
        only_row(audio_source_combobox, N_("No sources"));
        return;
    }
    // The stored device decides the row. The choice is kept with its id, because save_settings
    // needs it again beside the row, and it is passed to the media source selection at once, not
    // only at "Ok".
    audio_choice = preselect_source(settings->audio_device->raw(), ids_of(audio_sources));
    audio_source_combobox->set_active(audio_choice.row);
    select_media_source(0, source_audio, audio_choice.id);
}

void SettingsDialog::fill_video_sources(bool preselect_resolution)
{
    const auto settings = read_settings();
    refresh_sources();
    video_sources = source_list.video;
    video_choice = {};
    // Clearing a box that had an active row emits changed with row -1, which
    // on_video_source_changed ignores. video_sources is replaced before this, so the handler never
    // indexes the old list.
    video_source_combobox->remove_all();
    video_source_combobox->set_sensitive(true);
    for (const auto& source : video_sources)
        video_source_combobox->append(source.name);
    if (video_sources.empty()) {
        only_row(video_source_combobox, N_("No sources"));
        only_row(video_encoder_combobox, N_("Not available"));
        return;
    }
    video_choice = preselect_source(settings->video_device->raw(), ids_of(video_sources));
    select_media_source(0, source_video, video_choice.id);
    video_source_combobox->set_active(video_choice.row);
    // Choosing the row has already run on_video_source_changed, which fills the resolutions
    // without the stored choice. This second fill comes last, so with preselect_resolution set the
    // stored resolution is the one that stays active.
    const int row = video_source_combobox->get_active_row_number();
    if (row >= 0 && static_cast<size_t>(row) < video_sources.size())
        fill_resolutions(video_sources[static_cast<size_t>(row)].id, preselect_resolution);
}

void SettingsDialog::fill_resolutions(const ZTRawName& display_id, bool preselect)
{
    // With PipeWire capture the rows are the named profiles and their number replaces the
    // display's mode count. A row then means something else than a display mode, so save_settings
    // has to branch on the same setting.
    uint64_t n = media_source_mode_count(display_id);
    video_encoder_combobox->remove_all();
    const bool pipewire = ZTConfig::instance()->pipewire_capture != 0;
    const auto profiles = resolution_profile_names();
    if (pipewire)
        n = profiles.size();
    if (n == 0) {
        only_row(video_encoder_combobox, N_("Not available"));
        return;
    }
    // An earlier call may have left the box greyed out through only_row.
    video_encoder_combobox->set_sensitive(true);
    // The stored choice, read once for all rows.
    const auto settings = preselect ? read_settings() : nullptr;
    // Stays -1 when nothing is preselected or no row matches, and row 0 is chosen at the end. A
    // match in row 2 gives 2; if several rows match, the last one wins, as the loop does not stop.
    int32_t selection = -1;
    for (uint64_t i = 0; i < n; ++i) {
        const auto index = static_cast<int32_t>(i);
        if (pipewire) {
            video_encoder_combobox->append(profile_display_name(profiles[i]));
            if (settings && settings->video_resolution_profile->to_string() == profiles[i])
                selection = index;
        } else {
            const netvideo_mode mode = media_source_mode(display_id, index);
            video_encoder_combobox->append(mode_row_text(mode));
            if (settings && netvideo_mode_equals(settings->video_resolution->mode(), mode))
                selection = index;
        }
    }
    video_encoder_combobox->set_active(selection < 0 ? 0 : selection);
}

void SettingsDialog::on_audio_disable_clicked()
{
    // Without sources the box holds just the "No sources" row, and clearing the check mark must
    // not make that row selectable.
    if (!audio_sources.empty())
        audio_source_combobox->set_sensitive(!audio_disable_checkbutton->get_active());
}

void SettingsDialog::on_video_source_changed()
{
    // The row alone is not proof of a source: only_row makes row 0 active while video_sources is
    // empty, and 0 < 0 fails here. An inactive box gives -1 and is refused as well.
    const int row = video_source_combobox->get_active_row_number();
    if (row >= 0 && static_cast<size_t>(row) < video_sources.size())
        fill_resolutions(video_sources[static_cast<size_t>(row)].id, false);
}

// ---------------------------------------------------------------- values

void SettingsDialog::load_settings()
{
    const auto settings = read_settings();
    fill_audio_sources();
    fill_video_sources(true);
    // Must come after fill_audio_sources, which makes the list sensitive. If the check mark gets
    // set here, its clicked handler greys the list out again.
    audio_disable_checkbutton->set_active(settings->audio_device->raw() == no_source_id);

    bitrate_policy_combobox->remove_all();
    // The rows must keep the order of bitrate_policy_names, because save_settings uses the row as
    // an index into those names.
    for (const char* text : {N_("Adaptive bitrate"), N_("Constant bitrate")})
        bitrate_policy_combobox->append(translated(text));
    bitrate_policy_combobox->set_sensitive(true);
    bitrate_policy_combobox->set_active(int(bitrate_policy_index(settings->bitrate_policy->to_string())));

    playback_method_combobox->remove_all();
    for (const auto& word : playback_delay_names())
        playback_method_combobox->append(playback_row_text(word));
    playback_method_combobox->set_sensitive(true);
    playback_method_combobox->set_active(int(playback_delay_index(settings->playback_delay->to_string())));

    video_decoder_combobox->remove_all();
    video_decoder_combobox->set_sensitive(true);
    const uint64_t decoders = decoder_count();
    if (decoders == 0) {
        only_row(video_decoder_combobox, N_("Not available"));
    } else {
        for (uint64_t i = 0; i < decoders; ++i)
            video_decoder_combobox->append(decoder_row_text(decoder_descriptor_at(static_cast<int32_t>(i))));
        // A stored index is used only if such a decoder exists now: with three decoders, 2 is
        // kept, while 3 or a negative number falls back to row 0.
        const int64_t stored = settings->video_decoder->value();
        video_decoder_combobox->set_active(stored >= 0 && uint64_t(stored) < decoders ? int(stored) : 0);
    }

    video_ontop_checkbox->set_active(settings->video_ontop->value());
    // The option is switched off and locked under PipeWire capture, and as save_settings reads the
    // check box, "Ok" then stores it as off.
    if (ZTConfig::instance()->pipewire_capture) {
        video_ontop_checkbox->set_active(false);
        video_ontop_checkbox->set_sensitive(false);
    }
    velname_label->set_text(settings->user_name->to_string());

    // Three outcomes: stored bytes that decode give the picture, bytes that do not decode leave
    // the view empty, and no bytes at all give the initials. The initials come from the name
    // label, so the label has to be set first.
    const auto stored = settings->avatar->bytes();
    avatar_view.reset();
    if (!stored.empty()) {
        if (const auto picture = decode_avatar_picture(stored.data(), stored.size()))
            avatar_view = square_picture(picture, avatar_view_side);
    } else {
        avatar_view = initials_avatar(velname_label->get_text());
    }
    show_avatar_view();
    if (capture_mouse_checkbutton)
        capture_mouse_checkbutton->set_active(settings->capture_mouse_pointer->value());
}

void SettingsDialog::save_settings()
{
    const auto settings = read_settings();
    const auto audio = source_list.audio;
    // The running core hears of the policy, the delay and the pointer
    // capture at every "Ok", of the name and the avatar when they were
    // edited (apply_core_settings, after the save).
    core_settings_news news;
    news.engine = true;

    // user_name is filled by an accepted entry or by the "Default" button. Empty means that the
    // name was not edited, so it is neither written nor reported as news.
    if (!user_name.empty()) {
        settings->user_name->from_string(user_name);
        news.user_name = true;
    }

    const ZTRawName audio_id = saved_source_id(audio_disable_checkbutton->get_active(), ids_of(audio),
                                               audio_source_combobox->get_active_row_number(), audio_choice);
    *settings->audio_device = ZTXMLUUIDObject(audio_id);
    // The id that was just stored is also made the current selection, so that the two agree.
    select_media_source(0, source_audio, audio_id);

    const auto profiles = resolution_profile_names();
    // Under PipeWire capture only the profile name is written; the stored display and its
    // resolution keep their values. A row outside the profiles is stored as an empty name.
    if (ZTConfig::instance()->pipewire_capture) {
        const int row = video_encoder_combobox->get_active_row_number();
        settings->video_resolution_profile->from_string(
            row >= 0 && size_t(row) < profiles.size() ? profiles[size_t(row)] : std::string());
    } else {
        const auto video = source_list.video;
        const ZTRawName video_id =
            saved_source_id(false, ids_of(video), video_source_combobox->get_active_row_number(), video_choice);
        *settings->video_device = ZTXMLUUIDObject(video_id);
        select_media_source(0, source_video, video_id);
        // The modes are the chosen display's own, also when the stored id
        // stands for it.
        const int display_row = video_source_combobox->get_active_row_number();
        const ZTRawName display =
            display_row >= 0 && size_t(display_row) < video.size() ? video[size_t(display_row)].id : video_id;
        const int row = video_encoder_combobox->get_active_row_number();
        // Also covers a display without modes: the "Not available" row is active as row 0, but 0 <
        // 0 is false, so the stored resolution stays and no mode is set.
        if (row >= 0 && uint64_t(row) < media_source_mode_count(display)) {
            const netvideo_mode mode = media_source_mode(display, row);
            // Stored as its text reads: width, height and the whole rate.
            *settings->video_resolution = ZTXMLResolutionObject(parse_resolution(format_resolution(mode, true)));
            media_source_set_mode(display, mode);
        }
    }

    const auto policies = bitrate_policy_names();
    // With no active row the value is -1, and the adaptive policy is written in place of a name
    // from the list. The playback delay below falls back in the same way.
    const int32_t row = bitrate_policy_combobox->get_active_row_number();
    settings->bitrate_policy->from_string(row >= 0 && size_t(row) < policies.size() ? policies[size_t(row)]
                                                                                    : xml_words::adaptive);

    const auto delays = playback_delay_names();
    const int delay_row = playback_method_combobox->get_active_row_number();
    settings->playback_delay->from_string(delay_row >= 0 && size_t(delay_row) < delays.size() ? delays[size_t(delay_row)]
                                                                                              : xml_words::delay_3000);

    *settings->video_ontop = ZTXMLBooleanObject(video_ontop_checkbox->get_active());

    const int32_t decoder = video_decoder_combobox->get_active_row_number();
    // A negative result leaves the stored decoder unchanged, so only an index that was accepted
    // gets written.
    const int32_t taken = set_preferred_decoder(decoder);
    if (taken >= 0)
        *settings->video_decoder = ZTXMLNumberObject(decoder);

    // The count tells whether the avatar was touched, the picture tells how. Zero leaves the
    // stored avatar alone; a count with a picture stores it as JPEG; a count without a picture, as
    // after "Default", stores empty data, and the next load shows the initials.
    if (avatar_changes != 0) {
        if (avatar_picture) {
            // An empty result means that no quality fits the size limit. The old avatar is then
            // kept and not reported as news, while the other settings are still saved.
            const auto jpeg = avatar_jpeg(avatar_picture, settings_avatar_max);
            if (!jpeg.empty()) {
                *settings->avatar = ZTXMLDataObject(jpeg);
                news.avatar = true;
            } else {
                g_warning("settings: the chosen picture does not fit %zu bytes at any quality; the avatar stays",
                          size_t(settings_avatar_max));
                show_error_dialog(
                    application, {}, translated("Information"),
                    translated("The chosen picture is too large to be published; the avatar stays as it was."));
            }
        } else {
            *settings->avatar = ZTXMLDataObject();
            news.avatar = true;
        }
    }

    if (capture_mouse_checkbutton)
        *settings->capture_mouse_pointer = ZTXMLBooleanObject(capture_mouse_checkbutton->get_active());
    // The user pressed "Ok" for values that were not kept: say so.
    if (save_app_settings(settings, news) != 0)
        show_error_dialog(application, {}, translated("Information"), translated("The settings could not be saved."));
}

// ---------------------------------------------------------------- profile

void SettingsDialog::show_avatar_view()
{
    if (avatar_view)
        avatar_image->set(avatar_view);
    else
        avatar_image->clear();
}

void SettingsDialog::on_profile_clicked()
{
    const std::string message = allowed_symbols_message(velname_word(true));
    auto input = create_window<TextInputDialog>(get_application(), shared_from_this(), WindowKey{});
    if (!input)
        return;
    input->title = translated("Please enter your") + " " + velname_word(true);
    input->text = velname_label->get_text();
    input->editable = true;
    input->placeholder = velname_word(false);
    // Markup is off for this text, so the characters of the rule show as they are. check_user_name
    // puts the same message into a dialog that reads markup and has to escape it there.
    input->details = message;
    input->details_italic = true;
    input->details_markup = false;
    input->details_width_chars = 48;
    input->image_id = int32_t(name_input_picture);
    input->image_height = 80;
    input->ok_label = translated("Ok");
    input->focus_ok = true;
    input->cancel_label = translated("Cancel");
    input->show_aux = false;
    // The handler is stored in the input dialog's own button. A shared pointer captured in it
    // would make the dialog own itself, and it would never be freed.
    const std::weak_ptr<TextInputDialog> weak = input;
    input->ok_button->signal_clicked().connect([this, weak] { check_user_name(weak); });
    run_dialog(get_application(), input);
}

void SettingsDialog::check_user_name(const std::weak_ptr<TextInputDialog>& weak)
{
    const auto input = weak.lock();
    if (!input)
        return;
    const std::string name = input->textinput_entry->get_text().raw();
    // A refused name leaves the input dialog open with its text, so the user can correct it;
    // user_name and the label are not touched.
    if (!user_name_allowed(name)) {
        // The message dialog reads markup: the rule's "<", ">" and "&" must
        // show as they are.
        show_info_dialog(get_application(), input, translated("Information"),
                         Glib::Markup::escape_text(allowed_symbols_message(velname_word(true))));
        return;
    }
    // Setting user_name marks the name as edited for save_settings. Nothing is written yet, and
    // cancelling the settings dialog drops it.
    user_name = name;
    velname_label->set_text(name);
    avatar_view = initials_avatar(name);
    show_avatar_view();
    input->close();
}

void SettingsDialog::on_avatar_clicked()
{
    auto filter = Gtk::FileFilter::create();
    filter->set_name(translated("Pictures"));
    // The patterns are matched with regard to case, so both spellings are listed.
    for (const char* pattern : {"*.png", "*.PNG", "*.jpg", "*.JPG", "*.jpeg", "*.JPEG", "*.bmp", "*.BMP"})
        filter->add_pattern(pattern);
    Gtk::FileChooserDialog chooser(*this, translated("Please choose your avatar image"), Gtk::FILE_CHOOSER_ACTION_OPEN);
    chooser.add_button(translated("Cancel"), Gtk::RESPONSE_CANCEL);
    chooser.add_button(translated("Ok"), Gtk::RESPONSE_OK);
    chooser.add_filter(filter);
    // Ctrl+L (or a typed "/") makes the location entry the focus before it
    // is realized: the releases of those keys, when they arrive in the same
    // batch, would be handed to an entry that has no window yet (a
    // Gtk-CRITICAL each). Such a release can do nothing; it stops here.
    chooser.signal_key_release_event().connect(
        [&chooser](GdkEventKey*) {
            const Gtk::Widget* focus = chooser.get_focus();
            return focus && !focus->get_realized();
        },
        false);
    if (chooser.run() == Gtk::RESPONSE_OK) {
        const std::string path = chooser.get_filename();
        // Hidden before the file is read, because take_avatar_file may open a message dialog over
        // the settings dialog while the chooser object still exists.
        chooser.hide();
        take_avatar_file(path);
    }
}

bool SettingsDialog::take_avatar_file(const std::string& path)
{
    // A file that cannot be read returns before any member changes, so an avatar chosen earlier
    // stays in effect.
    const auto picture = pixbuf_from_file(path);
    if (!picture) {
        show_info_dialog(get_application(), shared_from_this(), translated("Information"),
                         Glib::Markup::escape_text(translated("The file could not be read as a picture.")));
        return false;
    }
    // Shown as it will be stored and as the other copies will show it: on
    // the light dialog's background, whatever the theme of the moment.
    avatar_picture = flatten_picture(square_picture(picture, avatar_store_side), avatar_background_colour);
    avatar_view = square_picture(avatar_picture, avatar_view_side);
    // Without this count save_settings would take the avatar as untouched and ignore the picture.
    ++avatar_changes;
    show_avatar_view();
    return true;
}

// Puts the defaults into the widgets and members only; they reach the stored settings through
// "Ok". The emptied picture together with the raised count makes the save clear the stored avatar,
// and the name made from the host label counts as an edited name.
void SettingsDialog::on_default_clicked()
{
    const ZTRawName label = user_name_id(VelmoraAppInfo().host_label());
    const AppSettings defaults;
    avatar_picture.reset();
    avatar_view.reset();
    ++avatar_changes;
    avatar_image->clear();
    user_name = id_to_text(label.data());
    velname_label->set_text(user_name);
    if (capture_mouse_checkbutton)
        capture_mouse_checkbutton->set_active(defaults.capture_mouse_pointer->value());
    audio_disable_checkbutton->set_active(false);
    audio_source_combobox->set_active(0);
    video_source_combobox->set_active(0);
    // Choosing row 0 above emits no changed signal when that row was active already, so the
    // resolutions are filled here in any case, with the first one chosen.
    if (!video_sources.empty())
        fill_resolutions(video_sources.front().id, false);
    bitrate_policy_combobox->set_sensitive(true);
    bitrate_policy_combobox->set_active(int(bitrate_policy_index(defaults.bitrate_policy->to_string())));
    playback_method_combobox->set_sensitive(true);
    playback_method_combobox->set_active(int(playback_delay_index(defaults.playback_delay->to_string())));
    video_ontop_checkbox->set_active(defaults.video_ontop->value());
    video_decoder_combobox->set_active(0);
    // Comes after the label has its new text, since the initials are taken from it.
    avatar_view = initials_avatar(velname_label->get_text());
    show_avatar_view();
}

// ---------------------------------------------------------------- help

Glib::ustring SettingsDialog::help_text(const std::string& button_id)
{
    // The result is always markup: two buttons get a composed list, the others their table text,
    // escaped so that it reads as plain text. An unknown id gives an empty string.
    if (button_id == "bitrate_help_button")
        return help_markup({{N_("Adaptive bitrate"), N_("Adaptive bitrate by network bandwidth")},
                            {N_("Constant bitrate"), N_("Unchanged constant bitrate")}});
    if (button_id == "playback_help_button")
        return help_markup({{N_("Smooth playback"), N_("buffering with synchronization")},
                            {N_("Minimum latency"), N_("no buffering, without synchronization")}});
    for (const auto& [id, text] : help_sources())
        if (id == button_id && text)
            return Glib::Markup::escape_text(translated(text));
    return {};
}

std::shared_ptr<ZUGtkPopover> SettingsDialog::show_help_popover(Gtk::Widget& widget, const Glib::ustring& markup)
{
    auto popover = show_popover(widget, markup);
    if (!popover)
        return {};
    // The dialog holds the popover in help_popovers and the popover holds this callback. A shared
    // pointer to the dialog in it would close the circle and keep both alive.
    const std::weak_ptr<SettingsDialog> weak = weak_from_this();
    popover->on_closed = [weak](std::shared_ptr<ZUGtkPopover> closed) {
        if (const auto self = weak.lock()) {
            auto& open = self->help_popovers;
            // The popover may be gone from the list already, because hiding the dialog clears it,
            // so the search is allowed to find nothing.
            const auto found = std::find(open.begin(), open.end(), closed);
            if (found != open.end())
                open.erase(found);
        }
    };
    // Not modal: a modal popover that closes takes the others of the same
    // button down with it, so each would no longer live its own 5 s. A
    // click elsewhere in the dialog closes them instead (on_dialog_pressed).
    popover->set_modal(false);
    // From here on Escape and a click in the dialog find the popover; it leaves the list when it
    // closes or when the dialog hides.
    help_popovers.push_back(popover);
    return popover;
}
