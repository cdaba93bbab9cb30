// The main window's user tiles and the way into a connection: the list of
// streamers in users_box, kept by the notification centre's node reports,
// and what a click or Return on a tile opens.
#include "windows/front_window.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "dialogs/dialog_texts.h"
#include "dialogs/message_dialog.h"
#include "runtime/netstep.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "window/application.h"
#include "window/window_factory.h"
#include "windows/channels_dialog.h"
#include "windows/instruction_window.h"
#include "windows/user_tile.h"
#include "windows/video_window.h"

using dialog_texts::translated;

namespace {

constexpr guint key_space = 0x20;
constexpr guint key_return = 0xFF0D;

bool is_zero(const ZTRawName& id)
{
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

FrontWindowUser* front_tile_of(Gtk::Widget* child)
{
    auto* holder = dynamic_cast<Gtk::FlowBoxChild*>(child);
    return holder ? dynamic_cast<FrontWindowUser*>(holder->get_child()) : nullptr;
}

ZTRawName front_main_channel_key()
{
    ZTRawName key{};
    char text[33] = {};
    std::snprintf(text, sizeof text, "p2p.bnd.%08X.chnl", 0u);
    std::copy_n(text, key.size(), key.begin());
    return key;
}

// --- The list ----------------------------------------------------------------

void FrontWindow::add_tile(const ZTRawName& node_id)
{
    if (!users_box)
        return;
    const auto children = users_box->get_children();
    if (children.size() == 1)
        if (const FrontWindowUser* only = front_tile_of(children.front()); only && is_zero(only->node_id))
            remove_tile(ZTRawName{});
    const FrontWindowUser* tile = create_tile(node_id);
    if (tile && netstep_enabled())
        netstep_mark("tile.added", tile->name_label.get_text().c_str());
}

bool FrontWindow::replace_tile(const ZTRawName& earlier, const ZTRawName& node_id)
{
    const FrontWindowUser* old = is_zero(earlier) ? nullptr : find_tile(earlier);
    const auto* holder = old ? dynamic_cast<const Gtk::FlowBoxChild*>(old->get_parent()) : nullptr;
    if (!holder)
        return false;
    const int position = holder->get_index();
    const FrontWindowUser* tile = create_tile(node_id, position);
    if (netstep_enabled()) {
        netstep_mark("tile.removed", old->name_label.get_text().c_str());
        if (tile)
            netstep_mark("tile.added", tile->name_label.get_text().c_str());
    }
    remove_tile(earlier);
    return true;
}

FrontWindowUser* FrontWindow::create_tile(const ZTRawName& node_id, int position)
{
    if (!users_box)
        return nullptr;
    FrontWindowUser* tile = FrontWindowUser::create(node_id, scaler.current);
    tile->add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK);
    tile->signal_button_release_event().connect(
        sigc::bind(sigc::mem_fun(*this, &FrontWindow::on_tile_released), tile));
    // The holder is ours, so that removing a tile deletes holder and tile
    // together.
    if (netstep_enabled() && !is_zero(node_id)) {
        // The first draw of a user's tile: when the user sees it.
        auto drawn = std::make_shared<sigc::connection>();
        *drawn = tile->signal_draw().connect(
            [drawn](const Cairo::RefPtr<Cairo::Context>&) {
                netstep_mark("tile.drawn");
                drawn->disconnect();
                return false;
            },
            false);
    }
    auto* holder = Gtk::manage(new Gtk::FlowBoxChild());
    holder->add(*tile);
    holder->show();
    users_box->insert(*holder, position);
    return tile;
}

FrontWindowUser* FrontWindow::find_tile(const ZTRawName& node_id)
{
    if (!users_box)
        return nullptr;
    for (Gtk::Widget* child : users_box->get_children())
        if (FrontWindowUser* tile = front_tile_of(child); tile && tile->node_id == node_id)
            return tile;
    return nullptr;
}

void FrontWindow::remove_tile(const ZTRawName& node_id)
{
    if (!users_box)
        return;
    for (Gtk::Widget* child : users_box->get_children())
        if (const FrontWindowUser* tile = front_tile_of(child); tile && tile->node_id == node_id) {
            // Destroying the managed holder removes it from users_box and
            // deletes the tile in it.
            delete child;
            return;
        }
}

void FrontWindow::clear_tiles()
{
    if (!users_box)
        return;
    while (Gtk::Widget* child = users_box->get_child_at_index(0))
        delete child;
}

void FrontWindow::set_tile_marker(FrontWindowUser* tile, bool shown)
{
    if (tile)
        tile->show_marker(shown);
}

// --- Clicks and keys -----------------------------------------------------------

bool FrontWindow::on_tile_released(GdkEventButton*, FrontWindowUser* tile)
{
    // A copy: the click may open modal dialogs, during which node reports
    // can remove the tile.
    const ZTRawName node_id = tile->node_id;
    netstep_mark("tile.clicked");
    connect_to_node(node_id);
    return false;
}

bool FrontWindow::on_users_key_press(GdkEventKey* event)
{
    if (!event || !users_box || (event->keyval != key_space && event->keyval != key_return))
        return false;
    if (const FrontWindowUser* tile = front_tile_of(users_box->get_focus_child())) {
        const ZTRawName node_id = tile->node_id;
        connect_to_node(node_id);
    }
    // The key goes on to the default handlers.
    return false;
}

// --- Node reports ----------------------------------------------------------------

bool FrontWindow::on_node_appeared(const ZTRawName& node_id)
{
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    // A viewer-only copy (outgoing) or one that accepts nothing gets no tile.
    if (session && session->direction() <= binder_direction_outgoing)
        return false;
    // A copy started again takes the tile of its earlier run, in its place;
    // the earlier one's report of going follows.
    if (!session || !replace_tile(session->replaces(), node_id))
        add_tile(node_id);
    return false;
}

bool FrontWindow::on_node_gone(const ZTRawName& node_id, const std::string& display_text)
{
    // Only this peer's channels: in a broadcast, the other viewers stay.
    release_peer_channels(node_id, display_text);
    if (const FrontWindowUser* tile = find_tile(node_id); tile && netstep_enabled())
        netstep_mark("tile.removed", tile->name_label.get_text().c_str());
    remove_tile(node_id);
    tile_redraws.forget(node_id);
    AvatarDecoder::instance().forget(node_id);
    if (users_box && users_box->get_children().empty())
        create_tile(ZTRawName{});
    return false;
}

bool FrontWindow::on_node_property_changed(const ZTRawName& node_id, const ZTRawName&, const ZTBuffer&)
{
    if (find_tile(node_id))
        tile_redraws.changed(node_id);
    return false;
}

void FrontWindow::redraw_tile(const ZTRawName& node_id)
{
    if (FrontWindowUser* tile = find_tile(node_id))
        tile->refresh(int32_t(scaler.current.height / 3));
}

void FrontWindow::on_avatar_decoded(const ZTRawName& node_id, const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    // Not paced: the decoder finishes one picture at a time. The picture
    // is drawn as it came, also when the peer sent a newer one since: that
    // one is drawn when the pace lets the tile ask for it.
    if (FrontWindowUser* tile = find_tile(node_id))
        tile->show_decoded(picture, int32_t(scaler.current.height / 3));
}

// --- Connecting ------------------------------------------------------------------

void FrontWindow::connect_to_node(const ZTRawName& node_id)
{
    const auto app = get_application();
    const auto session = ZTCenterNotify::instance()->find_session(node_id.data());
    ZTRawName channel = front_main_channel_key();

    // The placeholder: the help window.
    if (is_zero(node_id)) {
        if (!raise_window<InstructionWindow>(app, WindowKey{}))
            launch_window<InstructionWindow>(app, {});
        return;
    }
    const auto binder = ZTBinder::instance();
    const auto self = shared_from_this();
    if (binder->state == binder_broadcasting) {
        show_info_dialog(app, get_keyed_window(app, WindowKey{}, self), translated("Information"),
                         translated("You can not establish outgoing connection in multichannel mode") + ".");
        return;
    }
    if (binder->is_active(ZTRawName{})) {
        show_info_dialog(app, get_keyed_window(app, WindowKey{}, self), translated("Information"),
                         translated("You already have connection") + ". " +
                             translated("Please finish active connection and try again") + ".");
        return;
    }
    if (!session)
        return;
    // One video window: an open one is raised, whichever streamer it shows.
    // One that its user closed is on its way out: the click is for the
    // window that comes after it.
    if (const auto open = ::get_window<VideoWindow>(app, WindowKey{})) {
        if (open->closing())
            connect_when_closed(*open, node_id);
        else
            open->raise();
        return;
    }
    if (session->channels().size() >= 2) {
        const auto chooser = run_channels_dialog(app, self, node_id.data());
        if (!chooser)
            return;
        channel = chooser->chosen_channel;
    }
    if (is_zero(channel))
        return;
    const auto window = create_window<VideoWindow>(app, {});
    if (!window)
        return;
    window->channel_name = channel;
    window->peer_id = node_id;
    show_window<VideoWindow>(app, window);
}

void FrontWindow::connect_when_closed(VideoWindow& closing, const ZTRawName& node_id)
{
    connect_after_close = node_id;
    if (video_window_gone.connected())
        return;
    const std::weak_ptr<FrontWindow> weak = shared_from_this();
    video_window_gone = closing.signal_hide().connect([weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->video_window_gone.disconnect();
        // Once the hide has run its course and the window has left the
        // application's list; not when it went with the main window.
        Glib::signal_idle().connect_once([weak] {
            if (const auto window = weak.lock(); window && window->get_visible())
                window->connect_to_node(window->connect_after_close);
        });
    });
}
