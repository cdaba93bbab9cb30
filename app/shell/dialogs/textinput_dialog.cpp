#include "dialogs/textinput_dialog.h"

#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "picture/popover.h"
#include "resources/resources.h"
#include "style/css.h"
#include "style/theme.h"

namespace {

// Shows button with label and, when it is the one, gives it the focus;
// hides it for an empty label.
void set_up_button(Gtk::Button& button, const Glib::ustring& label, bool takes_focus)
{
    if (label.empty()) {
        button.hide();
        return;
    }
    button.show();
    button.set_label(label);
    if (takes_focus)
        button.grab_focus();
}

}  // namespace

TextInputDialog::TextInputDialog(_GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject)
{
    builder->get_widget("top_image", top_image);
    builder->get_widget("details_label", details_label);
    builder->get_widget("textinput_entry", textinput_entry);
    builder->get_widget("aux_button", aux_button);
    builder->get_widget("ok_button", ok_button);
    builder->get_widget("cancel_button", cancel_button);
    builder->get_widget("text_separator", text_separator);
    ok_button->set_label(dialog_texts::translated("Ok"));
    cancel_button->set_label(dialog_texts::translated("Cancel"));
}

int TextInputDialog::run()
{
    const auto theme = ZUTheme::instance();
    on_theme_changed(theme->effective_state());
    const std::shared_ptr<IZUTheme> observer = shared_from_this();
    theme->add_observer(observer);

    textinput_entry->set_text(text);
    textinput_entry->set_sensitive(editable);

    details_label->set_text(details);
    if (details_width_chars > 0) {
        details_label->set_line_wrap(true);
        details_label->set_max_width_chars(details_width_chars);
    }
    if (image_id == -1)
        top_image->hide();
    else
        set_image_from_inline(top_image, load_png_resource(image_id), picture_encoded, -1, image_height);

    set_title(title);
    set_up_button(*ok_button, ok_label, focus_ok);
    set_up_button(*cancel_button, cancel_label, !focus_ok);
    // Return in the entry answers as the OK button does; an entry the user
    // can type in takes the keys from the start, or they would go to a
    // button (the space bar would press it).
    if (!ok_label.empty())
        ok_button->grab_default();
    if (editable)
        textinput_entry->grab_focus();

    if (details_italic) {
        ZUCSSLabel italic;
        italic.declarations.push_back({css_font_style, "italic"});
        italic.apply_to(*details_label);
    }
    if (!placeholder.empty())
        textinput_entry->set_placeholder_text(placeholder);
    if (details_markup) {
        details_label->set_use_markup(true);
        details_label->signal_activate_link().connect(&ZUGtkPopover::on_activate_link, false);
    }
    if (!show_aux)
        aux_button->hide();

    const int response = VelmoraDialog::run();
    theme->remove_observer(observer);
    return response;
}

void TextInputDialog::on_theme_changed(int32_t state)
{
    ZUCSSSeparator separator;
    separator.set_background_color(theme_separator_color(state));
    separator.apply_to(*text_separator);
}
