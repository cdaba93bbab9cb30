// Small window classes over inline builder documents, standing in for the
// program's windows where a test is about the bases, the registry or the
// factory and not about a window.
#pragma once

#include <gtkmm/builder.h>
#include <gtkmm/button.h>

#include <memory>
#include <string>

#include "window/window_base.h"
#include "window/window_classes.h"

namespace stand_in {

// Three window classes below share this document, so its top-level id, plain_window, has to match
// the id each of them is registered with. The label is marked visible and the window is not:
// building shows nothing, and showing the window brings the label with it.
inline const std::string window_document_text = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkWindow" id="plain_window">
    <property name="can-focus">False</property>
    <property name="default-width">400</property>
    <property name="default-height">300</property>
    <child>
      <object class="GtkLabel" id="plain_label">
        <property name="visible">True</property>
        <property name="label">stand-in</property>
      </object>
    </child>
  </object>
</interface>
)";

inline const std::string application_window_document_text = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkApplicationWindow" id="main_window">
    <property name="can-focus">False</property>
    <property name="default-width">320</property>
    <property name="default-height">200</property>
    <property name="show-menubar">False</property>
  </object>
</interface>
)";

// The children marked internal-child are parts that GtkDialog makes itself, so the builder fills
// them instead of adding new ones. Response -5 is GTK_RESPONSE_OK: a click on ok_button ends a
// modal run with that answer.
inline const std::string dialog_document_text = R"(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="3.20"/>
  <object class="GtkDialog" id="answer_dialog">
    <property name="can-focus">False</property>
    <property name="type-hint">dialog</property>
    <child internal-child="vbox">
      <object class="GtkBox">
        <property name="orientation">vertical</property>
        <child internal-child="action_area">
          <object class="GtkButtonBox">
            <child>
              <object class="GtkButton" id="ok_button">
                <property name="label">OK</property>
                <property name="visible">True</property>
              </object>
            </child>
          </object>
        </child>
      </object>
    </child>
    <action-widgets>
      <action-widget response="-5">ok_button</action-widget>
    </action-widgets>
  </object>
</interface>
)";

class PlainWindow : public VelmoraWindow<Gtk::Window, _GtkWindow>, public std::enable_shared_from_this<PlainWindow> {
public:
    // The C object and the builder, in this order, are the arguments gtkmm's get_widget_derived
    // passes to a derived widget. This class looks nothing up, so the builder stays unnamed.
    PlainWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}
};

// A second class, for lookups that must tell classes apart.
class OtherWindow : public VelmoraWindow<Gtk::Window, _GtkWindow>, public std::enable_shared_from_this<OtherWindow> {
public:
    // Built from the same document and top-level id as PlainWindow: only the C++ class tells the
    // two apart, never the widget's id.
    OtherWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}
};

class MainWindow : public VelmoraWindow<Gtk::ApplicationWindow, _GtkApplicationWindow>,
                   public std::enable_shared_from_this<MainWindow> {
public:
    MainWindow(GtkApplicationWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}
};

class AnswerDialog : public VelmoraDialog<>, public std::enable_shared_from_this<AnswerDialog> {
public:
    AnswerDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraDialog(cobject)
    {
        // Stores a borrowed pointer: the button belongs to the dialog's widget tree and must not
        // be used once the dialog is destroyed. The member's nullptr initialiser runs before this
        // body, so it does not undo the look-up.
        builder->get_widget("ok_button", ok_button);
    }
    Gtk::Button* ok_button = nullptr;
};

// A dialog class that create_window runs, like the settings dialog.
class RunningDialog : public VelmoraDialog<>, public std::enable_shared_from_this<RunningDialog> {
public:
    RunningDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraDialog(cobject) {}
};

// A window whose run answers non-zero, as a window that cannot start would.
class RefusingWindow : public VelmoraWindow<Gtk::Window, _GtkWindow>, public std::enable_shared_from_this<RefusingWindow> {
public:
    RefusingWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>&) : VelmoraWindow(cobject) {}
    // The base run still does its work, but its result is dropped: a caller gets 1 whatever the
    // base answered.
    int run() override
    {
        VelmoraWindow::run();
        return 1;
    }
};

}  // namespace stand_in

// Specialises window_document, which lives outside stand_in, so the macro is used after that
// namespace closes and adds the stand_in:: prefix itself. The expansion ends without a semicolon,
// which each use supplies. Each call of text() returns a fresh copy of the document.
#define STAND_IN_DOCUMENT(Class, top_level_id, document, runs)      \
    template <>                                                     \
    struct window_document<stand_in::Class> {                       \
        static constexpr const char* id = top_level_id;             \
        static constexpr bool runs_when_created = runs;             \
        static std::string text() { return stand_in::document; }    \
    }

// Each specialisation must be seen before anything uses window_document for its class; a use that
// comes first makes the program ill-formed.
STAND_IN_DOCUMENT(PlainWindow, "plain_window", window_document_text, false);
STAND_IN_DOCUMENT(OtherWindow, "plain_window", window_document_text, false);
STAND_IN_DOCUMENT(RefusingWindow, "plain_window", window_document_text, false);
STAND_IN_DOCUMENT(MainWindow, "main_window", application_window_document_text, false);
STAND_IN_DOCUMENT(AnswerDialog, "answer_dialog", dialog_document_text, false);
// Same document and id as AnswerDialog; only the runs_when_created flag differs.
STAND_IN_DOCUMENT(RunningDialog, "answer_dialog", dialog_document_text, true);

#undef STAND_IN_DOCUMENT
