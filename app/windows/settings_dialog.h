// The settings dialog: the profile other copies see (display name and
// avatar) on "General", the capture and encoding options on "Streamer" and
// the playback options on "Viewer". Its layout is the builder document
// "settings_dialog". create_window<SettingsDialog> builds it, fills every
// control from the stored settings, runs it modally and returns it closed.
// "Ok" stores every value, tells the running core and publishes name and
// avatar; "Cancel", Escape and the close button store nothing. A
// viewer-only copy (streamer role 0) shows "General" and "Viewer" only.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZTCenterNotify::source_changed: the notification centre's thread; it
//     hands the kind to the GUI thread (post_to_gui).
//   IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <memory>
#include <string>
#include <vector>

#include "picture/popover.h"
#include "services/center_notify.h"
#include "services/engine_wrappers.h"
#include "style/theme.h"
#include "window/window_base.h"
#include "windows/settings_values.h"

class TextInputDialog;

class SettingsDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZTCenterNotify,
      public IZUTheme,
      public std::enable_shared_from_this<SettingsDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder. Leaves every control
    // filled from the stored settings; the source lists tell the engine
    // their preselected sources on the way.
    SettingsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Runs modally, a listener of the notification centre and a theme
    // observer meanwhile; saves on "Ok" (-5) only. The response id.
    int run() override;

    // Colours the eight separators: #dedede light, #404040 dark, #000000 for
    // any other value.
    void on_theme_changed(int32_t theme) override;

    // A capture device came or went: with second 0, the kind's list (0
    // audio, 1 video, other both) is filled again on the GUI thread.
    void source_changed(int32_t kind, int32_t second, int32_t flag, const uint8_t* source_id,
                        const std::string& text) override;

    // The lists and the controls, filled from the stored settings.
    void load_settings();
    // Stores every control's value, tells the core and saves the file.
    void save_settings();

    void fill_audio_sources();
    void fill_video_sources(bool preselect_resolution);
    void fill_resolutions(const ZTRawName& display_id, bool preselect);

    // The name input dialog; its "Ok" runs check_user_name.
    void on_profile_clicked();
    // Takes the entry's text when the name rule allows it; otherwise tells
    // the rule and keeps the name input dialog open.
    void check_user_name(const std::weak_ptr<TextInputDialog>& input);
    // The file chooser for a new avatar picture.
    void on_avatar_clicked();
    // Takes the picture in the file as the new avatar: true. A file that is
    // not a picture changes nothing and is told: false.
    bool take_avatar_file(const std::string& path);
    // Every control back to its default, the host label as the name and no
    // picture; stored only on "Ok".
    void on_default_clicked();

    // A help popover below widget with the markup text, held until it
    // closes or the dialog hides.
    std::shared_ptr<ZUGtkPopover> show_help_popover(Gtk::Widget& widget, const Glib::ustring& markup);
    // The markup each help button shows.
    static Glib::ustring help_text(const std::string& button_id);

    // Rows of the source lists, as last filled.
    std::vector<ZTAudioSource> audio_sources;
    std::vector<ZTVideoSource> video_sources;
    MediaSourceList source_list;
    // The rows and ids the lists were last preselected with.
    SourceChoice audio_choice;
    SourceChoice video_choice;

    // The name edited here; empty until edited or defaulted.
    std::string user_name;
    // The 480 x 480 picture chosen here, and the 180 x 180 view shown.
    Glib::RefPtr<Gdk::Pixbuf> avatar_picture;
    Glib::RefPtr<Gdk::Pixbuf> avatar_view;
    int32_t avatar_changes = 0;
    // The application the dialog runs in, kept from the start of its run.
    Glib::RefPtr<Gtk::Application> application;
    // Help popovers that are open.
    std::vector<std::shared_ptr<ZUGtkPopover>> help_popovers;

    Gtk::Button* ok_button = nullptr;
    Gtk::Button* default_button = nullptr;
    Gtk::Button* cancel_button = nullptr;
    Gtk::Grid* general_grid = nullptr;
    Gtk::Grid* streamer_grid = nullptr;
    Gtk::Grid* viewer_grid = nullptr;
    Gtk::Label* avatar_label = nullptr;
    Gtk::EventBox* avatar_event_box = nullptr;
    Gtk::Image* avatar_image = nullptr;
    Gtk::Label* username_label = nullptr;
    Gtk::EventBox* velname_event_box = nullptr;
    Gtk::Label* velname_label = nullptr;
    Gtk::Widget* appearance_box = nullptr;
    Gtk::Label* appearance_label = nullptr;
    Gtk::Widget* capture_box = nullptr;
    Gtk::CheckButton* capture_mouse_checkbutton = nullptr;
    Gtk::Label* audio_source_label = nullptr;
    Gtk::ComboBoxText* audio_source_combobox = nullptr;
    Gtk::CheckButton* audio_disable_checkbutton = nullptr;
    Gtk::Label* video_source_label = nullptr;
    Gtk::ComboBoxText* video_source_combobox = nullptr;
    Gtk::Label* video_encoder_label = nullptr;
    Gtk::ComboBoxText* video_encoder_combobox = nullptr;
    Gtk::Label* bitrate_policy_label = nullptr;
    Gtk::ComboBoxText* bitrate_policy_combobox = nullptr;
    Gtk::Label* playback_method_label = nullptr;
    Gtk::ComboBoxText* playback_method_combobox = nullptr;
    Gtk::Label* video_decoder_label = nullptr;
    Gtk::ComboBoxText* video_decoder_combobox = nullptr;
    Gtk::CheckButton* video_ontop_checkbox = nullptr;
    // In the order general1..3, streamer1..3, viewer1..2.
    std::vector<Gtk::Separator*> separators;
    // capture, audio, video, encoder, bitrate, playback, decoder, window.
    std::vector<std::pair<std::string, Gtk::Button*>> help_buttons;

private:
    void on_audio_disable_clicked();
    void on_video_source_changed();
    void on_source_changed(int32_t kind);
    void on_shown();
    void show_avatar_view();
    void refresh_sources();
    bool core_engine_ready() const;
};
