/*
 * Fills and runs a modal message box. The info, question and error helpers choose a kind and
 * translated button words, show_message_dialog copies them into the members of a new dialog, and
 * run turns those members into widget state before it blocks in the base class. The members
 * therefore have to be set before run. The answer comes back in result, which run writes for the
 * OK and Cancel responses and otherwise leaves alone.
 */
#include "dialogs/message_dialog.h"

#include <pango/pango.h>

#include <array>

#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "window/window_factory.h"

namespace {

// The picture resource of each kind, 144 x 144, shown at 64 x 64.
constexpr std::array<uint32_t, 6> kind_pictures = {193, 157, 158, 163, 166, 189};
constexpr int32_t icon_side = 64;
constexpr int message_width_chars = 48;

// Whether Pango takes text as markup. Texts it refuses (an unescaped "<" or
// "&", a tag left open) would leave a label empty.
bool is_markup(const Glib::ustring& text)
{
    // Only the verdict is wanted, so the outputs and the error are passed as null; -1 reads to the
    // terminating zero, and 0 means no accelerator marker.
    return pango_parse_markup(text.c_str(), -1, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

MessageDialog::MessageDialog(_GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraDialog(cobject)
{
    // The ids must exist in the builder document, since run uses all four pointers directly.
    builder->get_widget("message_label", message_label);
    builder->get_widget("positive_button", positive_button);
    builder->get_widget("negative_button", negative_button);
    builder->get_widget("icon_image", icon_image);
}

int MessageDialog::run()
{
    // Markup as a rule; a text Pango refuses (a display name holding "<",
    // say) would leave the label empty, so it is shown as it is.
    if (is_markup(message)) {
        message_label->set_markup(message);
    } else {
        message_label->set_use_markup(false);
        message_label->set_text(message);
    }
    // Without wrapping, a long message would stay on one line; the limit then sets the width at
    // which the label prefers to break.
    message_label->set_line_wrap(true);
    message_label->set_max_width_chars(message_width_chars);

    // The pairs hold the labels' addresses, so the strings are not copied.
    for (auto [button, label] : {std::pair{positive_button, &positive_label}, std::pair{negative_button, &negative_label}}) {
        if (label->empty())
            button->hide();
        else
            button->set_label(*label);
    }
    set_icon(kind);
    set_title(title);

    // Blocks until the dialog ends, so the widgets have to be ready by here.
    const int response = VelmoraDialog::run();
    if (response == Gtk::RESPONSE_CANCEL)
        result = 1;
    else if (response == Gtk::RESPONSE_OK)
        result = 0;
    // The response still tells a press of the negative button from a closed title bar, which both
    // read as 1 in the result of a new dialog.
    return response;
}

void MessageDialog::set_icon(int32_t icon_kind)
{
    // The kind is a plain number, so it is checked before it indexes the table: 0 to 5 pass, while
    // -1 and 6 leave the image as it was.
    if (icon_kind < 0 || icon_kind >= int32_t(kind_pictures.size()))
        return;
    set_image_from_inline(icon_image, load_png_resource(kind_pictures[icon_kind]), picture_encoded, icon_side,
                          icon_side);
}

std::shared_ptr<MessageDialog> show_message_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                   const std::shared_ptr<Gtk::Window>& parent, int32_t kind,
                                                   const Glib::ustring& title, const Glib::ustring& message,
                                                   const Glib::ustring& positive_label,
                                                   const Glib::ustring& negative_label, const WindowKey& key)
{
    auto dialog = create_window<MessageDialog>(application, parent, key);
    if (!dialog)
        return {};
    dialog->kind = kind;
    dialog->title = title;
    dialog->message = message;
    dialog->positive_label = positive_label;
    dialog->negative_label = negative_label;
    // Returns once the dialog has ended; the response is dropped here because the caller reads
    // result, which the shared pointer keeps reachable.
    run_dialog(application, dialog);
    return dialog;
}

std::shared_ptr<MessageDialog> show_info_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                const std::shared_ptr<Gtk::Window>& parent,
                                                const Glib::ustring& title, const Glib::ustring& message)
{
    return show_message_dialog(application, parent, message_info, title, message, dialog_texts::translated("Ok"),
                               "", WindowKey{});
}

std::shared_ptr<MessageDialog> show_question_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                    const std::shared_ptr<Gtk::Window>& parent,
                                                    const Glib::ustring& title, const Glib::ustring& message)
{
    // A question closed by its title bar counts as "No", because result starts at 1 and that
    // response does not change it.
    return show_message_dialog(application, parent, message_question, title, message,
                               dialog_texts::translated("Yes"), dialog_texts::translated("No"), WindowKey{});
}

std::shared_ptr<MessageDialog> show_error_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                 const std::shared_ptr<Gtk::Window>& parent,
                                                 const Glib::ustring& title, const Glib::ustring& message)
{
    return show_message_dialog(application, parent, message_error, title, message, dialog_texts::translated("Ok"),
                               "", WindowKey{});
}
