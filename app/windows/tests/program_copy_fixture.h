// Copies of the program itself in rig namespaces (copies_rig.h), read over
// their accessibility buses and acted on as assistive software does: the
// fixture of the tests that drive the side menu's windows between copies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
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

class ProgramCopyTest : public ::testing::Test {
protected:
    static constexpr const char* licence_title = "End-user license agreement";

    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<copies::Copies>(copies_wanted());
        ASSERT_EQ(rig_->error(), "");
    }
    void TearDown() override
    {
        if (HasFailure() && rig_) {
            rig_->keep();
            std::printf("logs kept in %s\n%s", rig_->folder().c_str(), rig_->logs().c_str());
        }
        rig_.reset();
    }

    virtual int copies_wanted() const { return 2; }

    // A copy of the program on a display of its own.
    Copy& start_copy(const std::string& name, const std::string& screen = "1280x800x24")
    {
        Copy& copy = rig_->add(name);
        EXPECT_EQ(copy.start_display(screen), "");
        EXPECT_TRUE(copy.start({VELMORA_PROGRAM}, name, Copy::Kind::program));
        return copy;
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

    std::unique_ptr<copies::Copies> rig_;
};

} // namespace program_copies
