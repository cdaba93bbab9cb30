/*
 * Keeps four picture values in step between sliders, labels, the engine and the settings file. One
 * table gives each value its range, default, settings field and engine call, and loops over it
 * serve all four alike. A slider's change goes through on_value_changed to set_value, which
 * updates the label, calls the engine and leaves the value in pending_ with a timer running.
 * store_pending moves what waits there into freshly loaded settings; the timer, a released slider,
 * hiding and the destructor all call it.
 */
#include "windows/bcsh_window.h"

#include <cmath>
#include <cstring>

#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "settings/storage.h"
#include "style/css.h"

using dialog_texts::translated;

namespace {

// The symbols of the four values, dark ones for the light theme and light
// ones for the dark theme, and the side they are shown at.
constexpr std::array<uint32_t, picture_value_count> symbols_for_light = {175, 177, 181, 179};
// Both arrays are indexed by picture_value_index, which is why the numbers do not rise in order:
// saturation is 182 and hue 180.
constexpr std::array<uint32_t, picture_value_count> symbols_for_dark = {176, 178, 182, 180};
constexpr int32_t symbol_side = 20;
constexpr int scale_width = 280;
constexpr int scale_height = 32;

std::shared_ptr<AppSettings> load_stored_settings()
{
    DiskIO disk;
    VelmoraAppPath paths;
    return AppSettingsManager::instance()->load_settings(disk, paths);
}

int64_t stored_value(const AppSettings* settings, const picture_value_info& info)
{
    const auto& object = settings ? settings->*info.field : nullptr;
    return object ? object->value() : info.default_value;
}

// A name the document lacks leaves the pointer null, so each use of a widget checks it first.
template <class Widget>
void look_up(const Glib::RefPtr<Gtk::Builder>& builder, const std::string& id, Widget*& widget)
{
    builder->get_widget(id, widget);
}

}  // namespace

// The entries must stand in the order of picture_value_index, which serves as the index here and
// in rows_, adjustments_ and pending_.
const std::array<picture_value_info, picture_value_count>& picture_values()
{
    static const std::array<picture_value_info, picture_value_count> values = {{
        {"brightness", N_("Brightness"), 0, 100, 50, &AppSettings::video_brightness, &set_video_brightness},
        {"contrast", N_("Contrast"), 0, 100, 50, &AppSettings::video_contrast, &set_video_contrast},
        {"saturation", N_("Saturation"), 0, 100, 50, &AppSettings::video_saturation, &set_video_saturation},
        {"hue", N_("Hue"), -50, 50, 0, &AppSettings::video_hue, &set_video_hue},
    }};
    return values;
}

int send_picture_value(picture_value_index which, int64_t value)
{
    const picture_value_info& info = picture_values()[which];
    ZTPictureValue request;
    const int64_t given = 1;
    // The leading 1 is copied as its eight bytes in the machine's own order: on a little-endian
    // one, 01 and then seven zero bytes.
    std::memcpy(request.head, &given, sizeof given);
    request.minimum = info.minimum;
    request.maximum = info.maximum;
    request.value = value;
    return info.send(request);
}

// A value the settings lack is sent as its default, so the engine gets four calls in any case.
void send_stored_picture_values(const AppSettings& settings)
{
    for (size_t i = 0; i < picture_value_count; ++i)
        send_picture_value(static_cast<picture_value_index>(i), stored_value(&settings, picture_values()[i]));
}

BCSHWindow::BCSHWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraWindow(cobject)
{
    const auto settings = load_stored_settings();
    for (size_t i = 0; i < picture_value_count; ++i) {
        const std::string name = picture_values()[i].name;
        look_up(builder, name + "_image", rows_[i].image);
        look_up(builder, name + "_scale", rows_[i].scale);
        look_up(builder, name + "_label", rows_[i].label);
    }
    look_up(builder, "main_saparator", separator_);
    look_up(builder, "reset_button", reset_button_);

    for (size_t i = 0; i < picture_value_count; ++i) {
        const picture_value_info& info = picture_values()[i];
        const int64_t value = stored_value(settings.get(), info);
        Row& row = rows_[i];
        if (row.image)
            row.image->set_tooltip_text(translated(info.tooltip));
        // Made with the stored value before the handler is connected below, so setting it causes
        // no call of set_value. The page size of 0 lets the slider reach the maximum itself.
        adjustments_[i] = Gtk::Adjustment::create(static_cast<double>(value), static_cast<double>(info.minimum),
                                                  static_cast<double>(info.maximum), 1, 10, 0);
        if (row.label)
            row.label->set_text(std::to_string(value));
        const auto which = static_cast<picture_value_index>(i);
        adjustments_[i]->signal_value_changed().connect([this, which] { on_value_changed(which); });
        if (row.scale) {
            row.scale->set_adjustment(adjustments_[i]);
            row.scale->set_size_request(scale_width, scale_height);
            // Letting go of a slider stores where it stopped.
            row.scale->signal_button_release_event().connect(
                [this](GdkEventButton*) {
                    store_pending();
                    return false;
                },
                false);
        }
    }
    if (reset_button_)
        reset_button_->signal_clicked().connect(sigc::mem_fun(*this, &BCSHWindow::on_reset_clicked));
    signal_show().connect(sigc::mem_fun(*this, &BCSHWindow::on_shown));
    // Before the registry's hide handler drops the window.
    signal_hide().connect(sigc::mem_fun(*this, &BCSHWindow::on_hidden), false);
    set_title(translated("Picture"));
}

BCSHWindow::~BCSHWindow()
{
    // A change may still be waiting if the window goes without hiding. The call also disconnects
    // the timer, whose callback holds this.
    store_pending();
}

void BCSHWindow::set_brightness(int64_t value, bool store) { set_value(picture_brightness, value, store); }
void BCSHWindow::set_contrast(int64_t value, bool store) { set_value(picture_contrast, value, store); }
void BCSHWindow::set_saturation(int64_t value, bool store) { set_value(picture_saturation, value, store); }
void BCSHWindow::set_hue(int64_t value, bool store) { set_value(picture_hue, value, store); }

// Does not move the slider: the public setters change just the label and the engine's value, while
// on_value_changed comes here after the slider has moved.
void BCSHWindow::set_value(picture_value_index which, int64_t value, bool store)
{
    if (Gtk::Label* label = rows_[which].label)
        label->set_text(std::to_string(value));
    send_picture_value(which, value);
    if (!store)
        return;
    pending_[which] = value;
    // Each change starts the wait anew: changes at 0, 100 and 200 ms are stored together at 450
    // ms.
    store_timer_.disconnect();
    store_timer_ = Glib::signal_timeout().connect(
        [this] {
            store_pending();
            return false;
        },
        store_delay_ms);
}

void BCSHWindow::on_value_changed(picture_value_index which)
{
    // Truncated toward zero: -12.7 is -12.
    const auto value = static_cast<int64_t>(std::trunc(adjustments_[which]->get_value()));
    set_value(which, value, true);
}

// With brightness at 70, the first loop sends 50 and the second moves the slider, which sends 50
// again and leaves it pending; with the slider at 50 already, only the first loop sends.
void BCSHWindow::on_reset_clicked()
{
    for (size_t i = 0; i < picture_value_count; ++i)
        set_value(static_cast<picture_value_index>(i), picture_values()[i].default_value, false);
    // Only a slider that moves emits its change, and so is stored.
    for (size_t i = 0; i < picture_value_count; ++i)
        adjustments_[i]->set_value(static_cast<double>(picture_values()[i].default_value));
}

int BCSHWindow::store_pending()
{
    store_timer_.disconnect();
    bool due = false;
    for (const auto& value : pending_)
        due = due || value.has_value();
    if (!due)
        return 0;
    // Over what the file holds now: a value changed elsewhere meanwhile
    // stays unless this window changed it too.
    const auto settings = load_stored_settings();
    // pending_ is left as it is here, so the next call tries the same values again; the timer is
    // already gone and starts only with another change.
    if (!settings)
        return -1;
    for (size_t i = 0; i < picture_value_count; ++i) {
        if (!pending_[i])
            continue;
        // A new object is put in, so this works as well for a field that was empty.
        settings.get()->*picture_values()[i].field = std::make_shared<ZTXMLNumberObject>(*pending_[i]);
        pending_[i].reset();
    }
    return save_app_settings(settings);
}

void BCSHWindow::on_theme_changed(int32_t theme)
{
    if (separator_) {
        ZUCSSSeparator rule;
        rule.set_background_color(theme_separator_color(theme));
        apply_css(*separator_, rule.to_css(), "");
    }
    // The separator follows any state, but there are symbols for just these two; with another
    // state the rows keep the ones they have.
    if (theme != theme_light && theme != theme_dark)
        return;
    const auto& symbols = theme == theme_light ? symbols_for_light : symbols_for_dark;
    for (size_t i = 0; i < picture_value_count; ++i)
        if (rows_[i].image)
            set_image_from_inline(rows_[i].image, load_png_resource(symbols[i]), picture_encoded, symbol_side,
                                  symbol_side);
}

void BCSHWindow::on_shown()
{
    if (observing_)
        return;
    const auto theme = ZUTheme::instance();
    // A hidden window has left the observers and misses theme changes, so the present state is
    // applied here before it joins again.
    on_theme_changed(theme->effective_state());
    if (const auto self = weak_from_this().lock()) {
        observing_ = true;
        theme->add_observer(self);
    }
}

void BCSHWindow::on_hidden()
{
    // Closing the window loses no change.
    store_pending();
    if (!observing_)
        return;
    observing_ = false;
    // Gtk::Window's destructor may hide it once more: nothing is left then.
    if (const auto self = weak_from_this().lock())
        ZUTheme::instance()->remove_observer(self);
}
