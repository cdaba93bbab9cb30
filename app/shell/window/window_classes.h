// What the factory knows of each window class by name: the top-level id of
// its builder document ("/net/velmora/ui/<id>.ui" in the resources) and
// whether create_window runs it. The classes themselves live with the
// windows (app/windows/) and the message dialogs (dialogs/); the shell
// never links them, so they are only declared here.
//
// A class not listed has no document: glade_xml and glade_id answer "".
// A class may bring its document itself (tests do): a specialisation with
// a static `std::string text()` is used in place of the resources.
#pragma once

class FrontWindow;
class VideoWindow;
class StatisticWindow;
class TotalWindow;
class BCSHWindow;
class P2MDialog;
class ChannelsDialog;
class SettingsDialog;
class EvaluateDialog;
class EvaluateDetailsDialog;
class AboutWindow;
class EULAWindow;
class InstructionWindow;
class UpdateDialog;
class MessageDialog;
class TextInputDialog;

template <class T>
struct window_document {
    static constexpr const char* id = "";
    // create_window runs the dialog modally before it returns it.
    static constexpr bool runs_when_created = false;
};

#define VELMORA_WINDOW_DOCUMENT(Class, top_level_id, runs)          \
    template <>                                                     \
    struct window_document<Class> {                                 \
        static constexpr const char* id = top_level_id;             \
        static constexpr bool runs_when_created = runs;             \
    }

VELMORA_WINDOW_DOCUMENT(FrontWindow, "front_window", false);
VELMORA_WINDOW_DOCUMENT(VideoWindow, "video_window", false);
VELMORA_WINDOW_DOCUMENT(StatisticWindow, "statistic_window", false);
VELMORA_WINDOW_DOCUMENT(TotalWindow, "total_window", false);
VELMORA_WINDOW_DOCUMENT(BCSHWindow, "bcsh_window", false);
VELMORA_WINDOW_DOCUMENT(P2MDialog, "p2m_dialog", true);
VELMORA_WINDOW_DOCUMENT(ChannelsDialog, "channels_dialog", false);
VELMORA_WINDOW_DOCUMENT(SettingsDialog, "settings_dialog", true);
VELMORA_WINDOW_DOCUMENT(EvaluateDialog, "evaluate_dialog", true);
VELMORA_WINDOW_DOCUMENT(EvaluateDetailsDialog, "evaluatedetails_dialog", false);
VELMORA_WINDOW_DOCUMENT(AboutWindow, "about_window", false);
VELMORA_WINDOW_DOCUMENT(EULAWindow, "eula_window", false);
VELMORA_WINDOW_DOCUMENT(InstructionWindow, "instruction_window", false);
VELMORA_WINDOW_DOCUMENT(UpdateDialog, "update_dialog", false);
VELMORA_WINDOW_DOCUMENT(MessageDialog, "message_dialog", false);
VELMORA_WINDOW_DOCUMENT(TextInputDialog, "textinput_dialog", false);

#undef VELMORA_WINDOW_DOCUMENT
