// Copies of the program itself in rig namespaces (copies_rig.h), read over
// their accessibility buses and acted on as assistive software does: the
// fixture of the tests that drive the side menu's windows between copies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "copies_rig.h"

#if !defined(VELMORA_PROGRAM)
#error VELMORA_PROGRAM names the program under test
#endif

namespace program_copies {

using copies::Copy;
using copies::Screen;
using copies::Widget;

inline const std::string main_title = "velmora x";

// A first run names its user after the host.
inline std::string user_of(const std::string& host)
{
    return "Linux " + host;
}

// A text as a desktop that reads notification bodies as markup shows it.
inline std::string unescaped(std::string text)
{
    static const std::pair<std::string, std::string> entities[] = {
        {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities)
        for (size_t at; (at = text.find(entity)) != std::string::npos;)
            text.replace(at, entity.size(), plain);
    return text;
}

// Lines of a log that hold every one of the words, once unescaped.
inline int lines_with(const std::string& log, std::initializer_list<std::string> words)
{
    int count = 0;
    std::istringstream lines(unescaped(log));
    for (std::string line; std::getline(lines, line);)
        count += std::all_of(words.begin(), words.end(),
                             [&](const std::string& w) { return line.find(w) != std::string::npos; });
    return count;
}

// The label on the row of the label `field` in a window, right of it: a
// value beside its caption. Null when there is none.
inline const Widget* value_beside(const Screen& s, const std::string& window, const std::string& field)
{
    const Widget* caption = s.find("label", field, window);
    if (!caption)
        return nullptr;
    const int middle = caption->y + caption->height / 2;
    const Widget* best = nullptr;
    for (const Widget& w : s.widgets)
        if (w.window == window && w.id == "label" && &w != caption && w.x > caption->x && w.y <= middle &&
            middle < w.y + w.height && (!best || w.x < best->x))
            best = &w;
    return best;
}

// The inodes of the UDP sockets open in a node's namespace: a core that
// restarts opens new ones.
inline std::set<std::string> udp_sockets(const netrig::Rig& rig, int node)
{
    std::string output;
    std::set<std::string> found;
    if (!rig.exec_in(node, {"ss", "-uanpe"}, &output))
        return found;
    for (size_t at = 0; (at = output.find("ino:", at)) != std::string::npos;) {
        const size_t end = output.find_first_not_of("0123456789", at + 4);
        found.insert(output.substr(at + 4, end - at - 4));
        at += 4;
    }
    found.erase("0");
    return found;
}

// The spread of a picture's grey levels (ImageMagick, 0 to 1): 0 for a
// picture of one colour; -1 when it could not be measured.
inline double spread(const copies::fs::path& picture, std::string* output)
{
    Copy::run_shell("/usr/bin/convert " + copies::quoted(picture) +
                        " -colorspace gray -format '%[fx:standard_deviation]' info: 2>&1",
                    output);
    double value = -1;
    return std::sscanf(output->c_str(), "%lf", &value) == 1 ? value : -1;
}

// The video window showing a peer: titled with the peer's name and, once
// its stream plays with layout controls, the picture's layout after it
// ("NAME / Default"). Null when none shows.
inline const Widget* video_window(const Screen& s, const std::string& peer)
{
    for (const Widget& w : s.windows)
        if (w.window == peer || w.window.rfind(peer + " / ", 0) == 0)
            return &w;
    return nullptr;
}

// The X window of copy's video window for peer, or 0 when none shows. Its
// title changes once the stream plays (the layout is added), possibly
// between the accessibility tree's read and the X server's: both reads are
// made again until they name the same window.
inline unsigned long video_window_id(Copy& copy, const std::string& peer)
{
    unsigned long id = 0;
    copies::wait_for([&] {
        const auto s = copy.wait_screen([&](const Screen& s) { return video_window(s, peer) != nullptr; });
        if (!s)
            return true; // none shows
        const auto ids = copy.window_ids(video_window(*s, peer)->window);
        if (ids.size() == 1)
            id = ids[0];
        return id != 0;
    });
    return id;
}

// The titles of the showing windows, each in quotes: what a failure saw.
inline std::string titles(const Screen& s)
{
    std::string out;
    for (const Widget& w : s.windows)
        out += " \"" + w.text + "\" " + std::to_string(w.width) + "x" + std::to_string(w.height);
    return out;
}

class ProgramCopyTest : public copies::CopiesTest {
protected:
    static constexpr const char* licence_title = "End-user license agreement";

    // A copy of the program on a display of its own, with the program's
    // options given; wrap goes before the program (e.g. "env NAME=VALUE").
    Copy& start_copy(const std::string& name, const std::vector<std::string>& options = {},
                     const std::string& wrap = {})
    {
        Copy& copy = rig_->add(name);
        EXPECT_EQ(copy.start_display("1280x800x24"), "");
        std::vector<std::string> argv = {VELMORA_PROGRAM};
        argv.insert(argv.end(), options.begin(), options.end());
        EXPECT_TRUE(copy.start(argv, name, Copy::Kind::program, wrap));
        return copy;
    }

    // Starts copies A ("copy-a") and B ("copy-b") with their options, each
    // wrapped so, waits until B shows A's tile and closes both licence
    // agreements.
    std::pair<Copy*, Copy*> start_pair(const std::vector<std::string>& a_options = {},
                                       const std::string& a_wrap = {},
                                       const std::vector<std::string>& b_options = {},
                                       const std::string& b_wrap = {})
    {
        Copy& a = start_copy("copy-a", a_options, a_wrap);
        Copy& b = start_copy("copy-b", b_options, b_wrap);
        const std::string a_user = user_of("copy-a");
        // Both programs start their windows and cores, then find each other:
        // a hang's time for each part.
        EXPECT_TRUE(b.wait_screen([&](const Screen& s) { return s.find("label", a_user, main_title) != nullptr; },
                                  2 * copies::hang_deadline))
            << "B showed no tile for " << a_user << "\n"
            << rig_->logs();
        close_licence(a);
        close_licence(b);
        return {&a, &b};
    }

    // Closes the licence agreement a first run shows (it is modal: the
    // main window takes nothing while it is open).
    void close_licence(Copy& copy)
    {
        ASSERT_TRUE(copy.wait_screen([](const Screen& s) { return s.window(licence_title) != nullptr; }))
            << copy.name() << " showed no licence agreement on its first run\n"
            << rig_->logs();
        const auto ids = copy.window_ids(licence_title);
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_TRUE(copy.close_window(ids[0]));
        ASSERT_TRUE(copy.wait_screen([](const Screen& s) { return !s.window(licence_title); }))
            << "the licence agreement stayed\n"
            << rig_->logs();
    }

    // Waits until the widget shows, then acts on it; says what failed.
    void act(Copy& copy, const std::string& window, const std::string& role, const std::string& name,
             const std::vector<std::string>& action, std::string* output = nullptr)
    {
        ASSERT_TRUE(copy.wait_screen([&](const Screen& s) { return s.find(role, name, window) != nullptr; }))
            << copy.name() << " showed no " << role << " \"" << name << "\" in \"" << window << "\"\n"
            << rig_->logs();
        std::string said;
        ASSERT_TRUE(copy.act(window, role, name, action, &said))
            << copy.name() << ": could not act on " << role << " \"" << name << "\": " << said << "\n"
            << rig_->logs();
        if (output)
            *output = said;
    }

    void press(Copy& copy, const std::string& window, const std::string& button)
    {
        act(copy, window, "push-button", button, {"press"});
    }

    // Starts a broadcast of the channel count of the dialog's row (0: 4,
    // 1: 8, ...) from the side menu, as its user does; its description
    // ("Multichannel streamer / HD quality / N channel(s)") once the dialog
    // shows it.
    std::string start_broadcast(Copy& copy, int row)
    {
        const std::string dialog = "Multichannel streamer";
        const std::string count = std::to_string(2 << (row + 1));
        const std::string description = dialog + " / HD quality / " + count + " channel(s)";
        press(copy, main_title, dialog);
        act(copy, dialog, "combo-box", "Live broadcast / 4 channel(s)", {"select", std::to_string(row)});
        EXPECT_TRUE(copy.wait_screen([&](const Screen& s) {
            return s.find("combo-box", "Live broadcast / " + count + " channel(s)", dialog) &&
                   s.find("label", description, dialog);
        })) << "the dialog did not describe "
            << count << " channels\n"
            << rig_->logs();
        press(copy, dialog, "Start broadcast");
        return description;
    }

    // Clicks the tile named so in the viewer's main window.
    void click_tile(Copy& viewer, const std::string& name)
    {
        const auto tiled = viewer.wait_screen([&](const Screen& s) { return s.find("label", name, main_title); });
        ASSERT_TRUE(tiled) << viewer.name() << " shows no tile for " << name << "\n" << rig_->logs();
        std::string output;
        ASSERT_TRUE(viewer.click(*tiled->find("label", name, main_title), &output)) << output;
    }

    // Waits until the viewer's video window of that peer shows a picture: pictures
    // arrive (a megabyte on its link) and the window is not of one colour.
    void expect_picture(Copy& viewer, const std::string& title)
    {
        const long long received = viewer.received_bytes();
        ASSERT_TRUE(copies::wait_for([&] { return viewer.received_bytes() > received + 1000000; }))
            << viewer.name() << " received no pictures (" << received << " bytes before)\n"
            << rig_->logs();
        const auto shot = rig_->folder() / (viewer.name() + ".png");
        const auto area = rig_->folder() / (viewer.name() + "-video.png");
        std::string measured;
        std::string windows;
        ASSERT_TRUE(copies::wait_for([&] {
            const auto s = viewer.screen();
            if (s)
                windows = titles(*s);
            const Widget* window = s ? video_window(*s, title) : nullptr;
            if (!window || window->width < 16 || window->height < 16 || !viewer.screenshot(shot, &measured) ||
                !Copy::run_shell("/usr/bin/convert " + copies::quoted(shot) + " -crop " +
                                     std::to_string(window->width) + "x" + std::to_string(window->height) + "+" +
                                     std::to_string(window->x) + "+" + std::to_string(window->y) + " +repage " +
                                     copies::quoted(area) + " 2>&1",
                                 &measured))
                return false;
            return spread(area, &measured) > 0.05;
        })) << viewer.name() << "'s window \"" << title << "\" showed no picture (grey level spread " << measured
            << "; windows shown:" << windows << ")\n"
            << rig_->logs();
    }
};

} // namespace program_copies
