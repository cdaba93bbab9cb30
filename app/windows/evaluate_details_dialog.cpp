/*
 * Shows which standard video modes the encoder chosen in a combo box can handle. run() fills the
 * combo from the end of the encoder catalogue, and each change of the active row rebuilds the
 * table through on_codec_changed and passed_modes. The verdicts are worked out from the maximum in
 * the encoder's row; nothing is measured here. A combo row is also the index into readable_rows
 * and video_rows, so the three must keep the same order.
 */
#include "windows/evaluate_details_dialog.h"

#include <glibmm/markup.h>
#include <gtkmm/cellrendererpixbuf.h>
#include <gtkmm/cellrenderertext.h>

#include <cstdio>

#include "dialogs/dialog_texts.h"
#include "mmfw_codec.h"
#include "picture/picture.h"
#include "picture/popover.h"
#include "resources/resources.h"
#include "services/engine_wrappers.h"
#include "settings/codec_table.h"
#include "style/css.h"
#include "window/window_factory.h"
#include "windows/video_layout.h"

using dialog_texts::translated;

namespace {

constexpr uint32_t passed_picture = 168;
constexpr uint32_t failed_picture = 169;
constexpr uint32_t dialog_picture = 172;
constexpr int dialog_picture_side = 64;
constexpr int icon_height = 16;

// Frames per second from a fraction: 30000/1001 gives about 29.97. A zero in either term gives
// 0.0, which avoids the division and makes an unset rate compare as the lowest.
double frame_rate(const netvideo_mode& mode)
{
    return mode.rate_num == 0 || mode.rate_den == 0 ? 0.0 : double(mode.rate_num) / double(mode.rate_den);
}

// Compares the terms themselves, so equality does not hang on floating-point results; 30/1 and
// 60/2 do not match.
bool same_rate(const netvideo_mode& a, const netvideo_mode& b)
{
    return a.rate_num == b.rate_num && a.rate_den == b.rate_den;
}

// The picture of a resource 16 pixels high; empty when it cannot be read.
Glib::RefPtr<Gdk::Pixbuf> icon(uint32_t id)
{
    const auto bytes = load_png_resource(id);
    if (bytes.empty())
        return {};
    try {
        auto picture = pixbuf_from_bytes(bytes.data(), bytes.size());
        // The width shrinks or grows with the height to keep the proportions: 48x32 becomes 48 *
        // 16 / 32 = 24 wide and 16 high.
        if (picture && picture->get_height() != icon_height)
            picture = picture->scale_simple(picture->get_width() * icon_height / picture->get_height(), icon_height,
                                            Gdk::INTERP_BILINEAR);
        return picture;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// Tests three exact pairs of origin and kind. Everything else, such as origin 1 with kind 2, falls
// through to the last return, so a new kind of encoder needs its own test before it.
Glib::ustring encoder_kind_text(const ZTVideoCodecDescriptor& record)
{
    const auto kind = mmfw_codec_read<int32_t>(record.data(), MMFW_CODEC_KIND);
    const auto origin = mmfw_codec_read<int32_t>(record.data(), MMFW_CODEC_API_CLASS);
    if (origin == 1 && kind == 1)
        return translated("Platform software encoder");
    if (origin == 2 && kind == 2)
        return translated("Third party hardware encoder");
    if (origin == 2 && kind == 1)
        return translated("Third party software encoder");
    return translated("Platform hardware encoder");
}

EvaluateDetailsDialog::EvaluateDetailsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject)
{
    builder->get_widget("icon_image", icon_image);
    builder->get_widget("title_label", title_label);
    builder->get_widget("codecs_separator", codecs_separator);
    builder->get_widget("codecs_combobox", codecs_combobox);
    builder->get_widget("details_treeview", details_treeview);
    builder->get_widget("ok_button", ok_button);
    builder->get_widget("details_scrolledwindow", details_scrolledwindow);

    if (details_scrolledwindow)
        details_scrolledwindow->set_size_request(200, 160);
    if (title_label) {
        // Translations are plain text inside markup.
        title_label->set_markup(
            Glib::Markup::escape_text(translated("This is a detailed performance evaluation report")) + ". " +
            Glib::Markup::escape_text(translated("Please select a codec from the list to display results")) + ".");
        title_label->set_line_wrap(true);
        title_label->set_max_width_chars(48);
        // The false argument connects the handler ahead of GTK's default one, which would
        // otherwise act on the link first.
        title_label->signal_activate_link().connect(&ZUGtkPopover::on_activate_link, false);
    }
    if (ok_button) {
        ok_button->set_label(translated("Ok"));
        ok_button->signal_clicked().connect(sigc::mem_fun(*this, &EvaluateDetailsDialog::on_ok_clicked));
    }
    set_image_from_inline(icon_image, load_png_resource(dialog_picture), picture_encoded, dialog_picture_side,
                          dialog_picture_side);
    // Connected before run() fills the combo, because making the first row active there is what
    // builds the first table.
    if (codecs_combobox)
        codecs_combobox->signal_changed().connect(sigc::mem_fun(*this, &EvaluateDetailsDialog::on_codec_changed));
    set_title(translated("Details"));
}

int EvaluateDetailsDialog::run()
{
    // shared_from_this needs a dialog that a shared_ptr already owns, so this cannot move to the
    // constructor. The local pointer also keeps the dialog alive through the modal loop and serves
    // to remove the observer afterwards.
    const auto self = shared_from_this();
    const auto theme = ZUTheme::instance();
    on_theme_changed(theme->effective_state());
    theme->add_observer(self);

    // Must exist before the combo gets an active row: on_codec_changed returns at once without a
    // store, and the first table would stay empty.
    list_store = Gtk::ListStore::create(columns);
    if (details_treeview) {
        details_treeview->set_model(list_store);
        details_treeview->append_column(translated("Resolution"), columns.resolution);
        details_treeview->append_column(translated("Frequency"), columns.frequency);
        // One column with two renderers: the icon takes the width it needs and the text gets the
        // rest.
        auto* passed = Gtk::manage(new Gtk::TreeViewColumn(translated("Test passed")));
        auto* picture = Gtk::manage(new Gtk::CellRendererPixbuf());
        auto* text = Gtk::manage(new Gtk::CellRendererText());
        passed->pack_start(*picture, false);
        passed->pack_start(*text, true);
        passed->add_attribute(picture->property_pixbuf(), columns.passed_icon);
        passed->add_attribute(text->property_text(), columns.passed_text);
        details_treeview->append_column(*passed);
        for (auto* column : details_treeview->get_columns())
            column->set_expand(true);
    }

    readable_rows.clear();
    if (codecs_combobox) {
        codecs_combobox->remove_all();
        codecs_combobox->set_sensitive(true);
        const uint64_t n = encoder_count(source_video);
        const uint64_t u = usable_encoder_count(source_video);
        // The usable encoders are the last u of the n catalogue entries: with n = 10 and u = 3 the
        // loop visits 7, 8 and 9. The min keeps the unsigned subtraction from wrapping should u be
        // larger than n.
        for (uint64_t i = n - std::min(u, n); i < n; ++i) {
            const ZTVideoCodecDescriptor record = encoder_descriptor_at(source_video, static_cast<int32_t>(i)).second;
            const bool encoder = mmfw_codec_read<int32_t>(record.data(), MMFW_CODEC_DIRECTION) == 1;
            readable_rows.push_back(encoder);
            if (encoder) {
                codecs_combobox->append(encoder_kind_text(record) + " / " + codec_display_name(record) + " / " +
                                        codec_output_display_name(record));
            } else {
                codecs_combobox->append(translated("N/A"));
            }
        }
        // Emits the changed signal and so fills the table; readable_rows has to be complete by
        // this point.
        codecs_combobox->set_active(0);
    }

    const int response = VelmoraDialog::run();
    theme->remove_observer(self);
    return response;
}

// Works in two passes: the first drops the modes beyond limit, the second marks the remaining ones
// against maximum. Modes outside the limit are missing from the result rather than listed as
// failed.
std::vector<std::pair<netvideo_mode, bool>> EvaluateDetailsDialog::passed_modes(const netvideo_mode& maximum,
                                                                                const netvideo_mode& limit)
{
    std::vector<std::pair<netvideo_mode, bool>> records;
    const bool limited = video_mode_complete(limit);
    for (const auto& mode : standard_video_modes()) {
        if (limited) {
            // Sizes are compared by pixel count, multiplied in 64 bits so that the product cannot
            // overflow. Under a limit of 1920x1080, 1280x720 fits because 921600 is less than
            // 2073600. A mode with the same count as the limit fits only if width and height match
            // too.
            const bool size_fits = uint64_t(mode.width) * mode.height < uint64_t(limit.width) * limit.height ||
                                   (mode.width == limit.width && mode.height == limit.height);
            const bool rate_fits = frame_rate(mode) < frame_rate(limit) || same_rate(mode, limit);
            if (!size_fits || !rate_fits)
                continue;
        }
        records.emplace_back(mode, false);
    }
    // From the largest down: the first mode within the maximum, and every
    // mode before it in the list, counts as handled.
    bool passed = false;
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const netvideo_mode& mode = record->first;
        // Unlike the limit above, maximum is compared by width and height separately. With a
        // maximum of 1280x720 at 60/1, a 1920x1080 mode fails and 1280x720 at 60/1 passes; from
        // there on passed stays true and earlier modes are no longer tested. This relies on the
        // list running from small to large.
        if (!passed)
            passed = mode.width <= maximum.width && mode.height <= maximum.height &&
                     (frame_rate(mode) < frame_rate(maximum) || same_rate(mode, maximum));
        record->second = passed;
    }
    return records;
}

void EvaluateDetailsDialog::on_codec_changed()
{
    if (!codecs_combobox || !list_store)
        return;
    const int row = codecs_combobox->get_active_row_number();
    const uint64_t u = usable_encoder_count(source_video);
    // The row is -1 when nothing is active, as in an empty combo. The size of video_rows is
    // checked as well because the opener supplies it independently of the catalogue, and it is
    // indexed below.
    if (row < 0 || uint64_t(row) >= u || size_t(row) >= video_rows.size())
        return;
    list_store->clear();
    // An entry that could not be read has no table of its own.
    if (size_t(row) < readable_rows.size() && !readable_rows[size_t(row)])
        return;

    // Loaded once per rebuild and shared by all the rows.
    const auto passed_icon = icon(passed_picture);
    const auto failed_icon = icon(failed_picture);
    for (const auto& [mode, passed] : passed_modes(video_rows[size_t(row)].maximum, mode_limit)) {
        char resolution[32];
        // Two 32-bit numbers and the x take at most 21 characters, so the buffer holds any mode.
        std::snprintf(resolution, sizeof resolution, "%ux%u", mode.width, mode.height);
        char rate[32];
        // Rounds to whole numbers: 30000/1001 is shown as 30.
        std::snprintf(rate, sizeof rate, "%.0f", frame_rate(mode));
        auto item = *list_store->append();
        item[columns.resolution] = resolution;
        item[columns.frequency] = Glib::ustring(rate) + " " + translated("Hz");
        item[columns.passed_text] = " " + translated(passed ? "Yes" : "No");
        item[columns.passed_icon] = passed ? passed_icon : failed_icon;
    }
}

void EvaluateDetailsDialog::on_ok_clicked()
{
    close();
}

void EvaluateDetailsDialog::on_theme_changed(int32_t theme)
{
    if (!codecs_separator)
        return;
    ZUCSSSeparator rule;
    rule.set_background_color(theme_separator_color(theme));
    rule.apply_to(*codecs_separator);
}

std::shared_ptr<EvaluateDetailsDialog> show_evaluate_details(const Glib::RefPtr<Gtk::Application>& application,
                                                             const std::shared_ptr<Gtk::Window>& parent,
                                                             const netvideo_mode& mode_limit,
                                                             const std::vector<ZTAudioEncoderProfile>& audio_rows,
                                                             const std::vector<ZTVideoEncoderProfile>& video_rows)
{
    auto dialog = create_window<EvaluateDetailsDialog>(application, parent, WindowKey{});
    if (!dialog)
        return {};
    // The limit and rows go in before run_dialog, since run() builds the first table from them
    // before the user can act.
    dialog->mode_limit = mode_limit;
    dialog->audio_rows = audio_rows;
    dialog->video_rows = video_rows;
    run_dialog(application, dialog);
    return dialog;
}
