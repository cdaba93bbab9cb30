// The evaluation details dialog: for one usable video encoder at a time,
// which of the standard video modes it handles according to its codec-table
// row. Its layout is the builder document "evaluatedetails_dialog".
// Opened with show_evaluate_details (create_window<EvaluateDetailsDialog>
// with the zero key, run with run_dialog), closed with
// dismiss_window<EvaluateDetailsDialog>. It only reads.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/liststore.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/treeview.h>

#include <memory>
#include <string>
#include <vector>

#include "services/evaluation.h"
#include "services/runtime_config.h"
#include "style/theme.h"
#include "window/window_base.h"

// What kind of encoder a video codec record is, by its origin and class:
// "Platform hardware encoder", "Platform software encoder", "Third party
// hardware encoder" or "Third party software encoder" (translated); any
// other combination reads as a platform hardware encoder.
Glib::ustring encoder_kind_text(const ZTVideoCodecDescriptor& record);

class EvaluateDetailsDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public std::enable_shared_from_this<EvaluateDetailsDialog> {
public:
    struct EvaluateColumns : Gtk::TreeModelColumnRecord {
        EvaluateColumns()
        {
            add(resolution);
            add(frequency);
            add(passed_text);
            add(passed_icon);
        }
        Gtk::TreeModelColumn<Glib::ustring> resolution;
        Gtk::TreeModelColumn<Glib::ustring> frequency;
        Gtk::TreeModelColumn<Glib::ustring> passed_text;
        Gtk::TreeModelColumn<Glib::RefPtr<Gdk::Pixbuf>> passed_icon;
    };

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    EvaluateDetailsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Lists the usable video encoders of the catalogue, shows the first
    // one's table and runs modally; the response.
    int run() override;

    // The table of the chosen encoder, from scratch.
    void on_codec_changed();
    void on_ok_clicked();
    void on_theme_changed(int32_t theme) override;

    // Whether each standard mode counts as handled by an encoder whose row
    // reaches maximum, within limit (all zero: no limit). In list order.
    static std::vector<std::pair<netvideo_mode, bool>> passed_modes(const netvideo_mode& maximum,
                                                                    const netvideo_mode& limit);

    EvaluateColumns columns;
    // Handed over by the opener: row i belongs to the i-th usable video
    // encoder of the catalogue.
    std::vector<ZTAudioEncoderProfile> audio_rows;
    std::vector<ZTVideoEncoderProfile> video_rows;
    Glib::RefPtr<Gtk::ListStore> list_store;
    netvideo_mode mode_limit{};

    Gtk::Image* icon_image = nullptr;
    Gtk::Label* title_label = nullptr;
    Gtk::Separator* codecs_separator = nullptr;
    Gtk::ComboBoxText* codecs_combobox = nullptr;
    Gtk::TreeView* details_treeview = nullptr;
    Gtk::Button* ok_button = nullptr;
    Gtk::ScrolledWindow* details_scrolledwindow = nullptr;

private:
    // Per combo row: whether its catalogue entry could be read as an
    // encoder. A row that could not stands as "N/A" so that the rows after
    // it keep their place beside their table rows.
    std::vector<bool> readable_rows;
};

// Builds the details dialog over parent with the zero key, hands it copies
// of the limit and the rows and runs it modally; the dialog after its run,
// or empty when none was built.
std::shared_ptr<EvaluateDetailsDialog> show_evaluate_details(const Glib::RefPtr<Gtk::Application>& application,
                                                             const std::shared_ptr<Gtk::Window>& parent,
                                                             const netvideo_mode& mode_limit,
                                                             const std::vector<ZTAudioEncoderProfile>& audio_rows,
                                                             const std::vector<ZTVideoEncoderProfile>& video_rows);
