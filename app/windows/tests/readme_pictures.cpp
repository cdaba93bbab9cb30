// The README's pictures, taken from two copies of the program side by side
// (program_copy_fixture.h): A in the light theme, B in the dark one. Run by
// tools/readme-pictures, which names the folder they go to in
// README_PICTURES; each is a window cut from its copy's screen, in 128
// colours:
//   main-light.png  A's main window with B's tile
//   main-dark.png   B's main window with A's tile
//   video.png       A's screen mirrored in B's video window
//   totals.png      A's broadcast totals window while B watches a channel
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "program_copy_fixture.h"

namespace {

using namespace program_copies;
using copies::Copy;
using copies::Screen;
using copies::Widget;

class ReadmePictures : public ProgramCopyTest {
protected:
    // Cuts the window titled so out of the copy's screen into folder/name
    // once condition holds for the screen.
    void take(Copy& copy, const std::string& title, const std::string& name,
              const std::function<bool(const Screen&)>& condition = [](const Screen&) { return true; })
    {
        const auto screen =
            copy.wait_screen([&](const Screen& s) { return s.window(title) != nullptr && condition(s); });
        ASSERT_TRUE(screen) << copy.name() << " showed no window \"" << title << "\"\n" << rig_->logs();
        const Widget* window = screen->window(title);
        const auto shot = rig_->folder() / (copy.name() + "-screen.png");
        std::string output;
        ASSERT_TRUE(copy.screenshot(shot, &output)) << output;
        const std::string target = (copies::fs::path(std::getenv("README_PICTURES")) / name).string();
        ASSERT_TRUE(Copy::run_shell("/usr/bin/convert " + copies::quoted(shot) + " -crop " +
                                        std::to_string(window->width) + "x" + std::to_string(window->height) + "+" +
                                        std::to_string(window->x) + "+" + std::to_string(window->y) +
                                        " +repage -strip -colors 128 " + copies::quoted("PNG8:" + target) + " 2>&1",
                                    &output))
            << output;
        std::printf("%s: %s %dx%d\n", target.c_str(), copy.name().c_str(), window->width, window->height);
    }
};

TEST_F(ReadmePictures, Take)
{
    ASSERT_TRUE(std::getenv("README_PICTURES")) << "README_PICTURES names the folder of the pictures";
    const auto [a_copy, b_copy] = start_pair({"--theme", "light"}, {}, {"--theme", "dark"});
    ASSERT_FALSE(HasFailure());
    Copy& a = *a_copy;
    Copy& b = *b_copy;
    const std::string a_user = user_of("copy-a");
    const std::string b_user = user_of("copy-b");
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.find("label", b_user, main_title) != nullptr; }))
        << rig_->logs();
    take(a, main_title, "main-light.png");
    take(b, main_title, "main-dark.png");

    // B watches A's screen.
    ASSERT_NO_FATAL_FAILURE(click_tile(b, a_user));
    ASSERT_NO_FATAL_FAILURE(expect_picture(b, a_user));
    const auto playing = b.wait_screen([&](const Screen& s) { return video_window(s, a_user) != nullptr; });
    ASSERT_TRUE(playing) << rig_->logs();
    const std::string title = video_window(*playing, a_user)->window;
    take(b, title, "video.png");
    const unsigned long video = video_window_id(b, a_user);
    ASSERT_NE(video, 0u) << rig_->logs();
    ASSERT_TRUE(b.close_window(video));
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return !video_window(s, a_user); })) << rig_->logs();

    // A broadcasts four channels; B watches the first.
    const std::string totals = start_broadcast(a, 0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a.wait_screen([&](const Screen& s) { return s.window(totals) != nullptr; })) << rig_->logs();
    ASSERT_NO_FATAL_FAILURE(click_tile(b, a_user));
    ASSERT_NO_FATAL_FAILURE(press(b, "Channels list", "Connect"));
    ASSERT_NO_FATAL_FAILURE(expect_picture(b, a_user));
    take(a, totals, "totals.png", [&](const Screen& s) {
        const Widget* nodes = value_beside(s, totals, "Connected nodes");
        return nodes && nodes->text == "1";
    });
}

} // namespace
