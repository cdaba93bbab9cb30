/*
 * Asks for a channel count and restarts the core with it. The constructor fills the list of counts
 * and the texts, and each change of the row updates the description below. run follows the theme
 * while the dialog is open; on the OK response it writes the count to the configuration and then
 * posts stop and start. The rows carry no value of their own: channels_of_row derives the count
 * from the row number wherever it is needed.
 */
#include "windows/p2m_dialog.h"

#include <libintl.h>

#include "picture/picture.h"
#include "resources/resources.h"
#include "services/deam_client.h"
#include "services/runtime_config.h"
#include "style/css.h"
#include "texts/interface_texts.h"

namespace {

constexpr const char* text_domain = "velmorax";
constexpr uint32_t dialog_picture = 104;
constexpr int picture_side = 128;
constexpr int row_count = 4;

// dgettext returns the text itself when the domain has no translation for it.
Glib::ustring tr(const char* text)
{
    return dgettext(text_domain, text);
}

}  // namespace

P2MDialog::P2MDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraDialog(cobject)
{
    builder->get_widget("p2m_image", p2m_image);
    builder->get_widget("p2m_channels_label", p2m_channels_label);
    builder->get_widget("channels_combobox", channels_combobox);
    builder->get_widget("main_separator", main_separator);
    builder->get_widget("description_label", description_label);
    builder->get_widget("start_button", start_button);

    if (channels_combobox)
        for (int row = 0; row < row_count; ++row)
            channels_combobox->append(tr("Live broadcast") + " / " + std::to_string(channels_of_row(row)) + " " +
                                      tr("channel(s)"));
    if (p2m_channels_label) {
        p2m_channels_label->set_text(tr("Please choose desirable channels count for streaming"));
        p2m_channels_label->set_line_wrap(true);
        p2m_channels_label->set_max_width_chars(40);
        p2m_channels_label->set_justify(Gtk::JUSTIFY_CENTER);
    }
    if (start_button)
        start_button->set_label(tr("Start broadcast"));
    set_image_from_inline(p2m_image, load_png_resource(dialog_picture), picture_encoded, picture_side,
                          picture_side);
    // The handler is connected before the first row is chosen, so that this choice also fills the
    // description.
    if (channels_combobox) {
        channels_combobox->signal_changed().connect(sigc::mem_fun(*this, &P2MDialog::on_channels_changed));
        channels_combobox->set_active(0);
    }
}

uint32_t P2MDialog::channels_of_row(int row)
{
    // Row -1, which the list reports when nothing is chosen, would give 2u << 0 = 2, a count that
    // no row offers. Callers therefore check the range first.
    return 2u << (row + 1);
}

void P2MDialog::on_channels_changed()
{
    if (!description_label || !channels_combobox)
        return;
    const int row = channels_combobox->get_active_row_number();
    description_label->set_text(stream_description(row >= 0 && row < row_count ? channels_of_row(row) : 0));
}

void P2MDialog::on_theme_changed(int32_t theme)
{
    if (!main_separator)
        return;
    ZUCSSSeparator rule;
    rule.set_background_color(theme_separator_color(theme));
    rule.apply_to(*main_separator);
}

int P2MDialog::run()
{
    // Holds the dialog for the whole run and is the same pointer that is added to and removed from
    // the observers.
    const auto self = shared_from_this();
    const auto theme = ZUTheme::instance();
    on_theme_changed(theme->effective_state());
    theme->add_observer(self);
    set_title(tr("Multichannel streamer"));
    const int response = VelmoraDialog::run();
    const int row = channels_combobox ? channels_combobox->get_active_row_number() : -1;
    // Without a chosen row there is no count to start with.
    if (response == Gtk::RESPONSE_OK && row >= 0 && row < row_count) {
        // The count is stored before the commands are posted, so the core that starts again can
        // find it.
        ZTConfig::instance()->broadcast_channels = static_cast<int32_t>(channels_of_row(row));
        const auto deam = ZTDeam::instance();
        deam->post_command(deam_command_stop);
        deam->post_command(deam_command_start);
    }
    theme->remove_observer(self);
    return response;
}
