// The picture adjustment window: brightness, contrast, saturation and hue
// of the played video. Its layout is the builder document "bcsh_window".
// Opened (or raised) by the video window with open_window<BCSHWindow>,
// without parent and without key.
//
// It opens with the stored values and sends nothing. Every change of a
// slider is shown and sent to the engine at once (the colour balance of the
// playing video follows the drag); the value is stored in the settings file
// when the slider is let go, 250 ms after the last change, or when the
// window hides, whichever comes first, so a drag does not write the file
// (with its fsyncs) once per step on the GUI thread. Only the values that
// changed are written, over a fresh read of the file.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners: IZUTheme on the GUI thread.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>
#include <gtkmm/separator.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "services/engine_wrappers.h"
#include "settings/settings_manager.h"
#include "style/theme.h"
#include "window/window_base.h"

// The four picture values, in this order everywhere.
enum picture_value_index : size_t {
    picture_brightness = 0,
    picture_contrast = 1,
    picture_saturation = 2,
    picture_hue = 3,
    picture_value_count = 4,
};

// One picture value: its name in the document, its range and default, its
// field of the settings and its engine call.
struct picture_value_info {
    const char* name;     // "brightness": widgets "<name>_scale", "_label", "_image"
    const char* tooltip;  // translated at use
    int64_t minimum;
    int64_t maximum;
    int64_t default_value;
    std::shared_ptr<ZTXMLNumberObject> AppSettings::*field;
    int (*send)(const ZTPictureValue&);
};
const std::array<picture_value_info, picture_value_count>& picture_values();

// Sends value of that picture value as {1, minimum, maximum, value}: the
// wrapper's result (0, or -1 without an engine or a colour balance).
int send_picture_value(picture_value_index which, int64_t value);
// Sends the four values stored in settings (the video window does this when
// a video with colour balance starts).
void send_stored_picture_values(const AppSettings& settings);

class BCSHWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZUTheme,
      public std::enable_shared_from_this<BCSHWindow> {
public:
    // How long after the last change of a slider its value is stored.
    static constexpr unsigned store_delay_ms = 250;

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    BCSHWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~BCSHWindow() override;

    // Shows and sends value (label and engine), and stores it when store is
    // set (at once when now is set, else after the delay).
    void set_brightness(int64_t value, bool store);
    void set_contrast(int64_t value, bool store);
    void set_saturation(int64_t value, bool store);
    void set_hue(int64_t value, bool store);

    // Sends the four defaults, then moves the sliders to them: each slider
    // that moves sends and stores its value again.
    void on_reset_clicked();

    // Separator colour and the four symbols of the theme.
    void on_theme_changed(int32_t theme) override;

    // Writes the values changed since the last store now; nothing when none
    // changed. The result of the save (0 when nothing was due).
    int store_pending();

    const Glib::RefPtr<Gtk::Adjustment>& adjustment(picture_value_index which) const { return adjustments_[which]; }

private:
    void set_value(picture_value_index which, int64_t value, bool store);
    void on_value_changed(picture_value_index which);
    void on_shown();
    void on_hidden();

    struct Row {
        Gtk::Image* image = nullptr;
        Gtk::Scale* scale = nullptr;
        Gtk::Label* label = nullptr;
    };
    std::array<Row, picture_value_count> rows_{};
    Gtk::Separator* separator_ = nullptr;
    Gtk::Button* reset_button_ = nullptr;
    std::array<Glib::RefPtr<Gtk::Adjustment>, picture_value_count> adjustments_{};
    // Values shown but not yet stored.
    std::array<std::optional<int64_t>, picture_value_count> pending_{};
    sigc::connection store_timer_;
    bool observing_ = false;
};
