// labels: network copies long
// One real performance evaluation in a copy of the program, as its user
// runs it from the side menu: the encoders are measured to the end, Ok
// stores the codec table and restarts the core, the details show the modes
// each encoder handles, and another copy still watches this one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_copy_fixture.h"

namespace {

using namespace program_copies;
using copies::Copy;
using copies::Screen;
using copies::Widget;

const std::string evaluation_title = "Performance evaluation";

// The video encoders' rows of a stored codec table ("<encoder.N>" elements
// in its "<video>" section).
int video_rows_of(const std::string& table)
{
    const size_t start = table.find("<video>");
    const size_t end = table.find("</video>");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return 0;
    const std::string section = table.substr(start, end - start);
    const std::regex row("<encoder\\.[0-9]+>");
    return static_cast<int>(std::distance(std::sregex_iterator(section.begin(), section.end(), row),
                                          std::sregex_iterator()));
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

class EvaluationCopies : public ProgramCopyTest {};

TEST_F(EvaluationCopies, EvaluationStoresTheTableRestartsAndTheCopyStillStreams)
{
    // The ladder up to 384x216 at 30 Hz (four modes): every encoder
    // measured as on the whole ladder, a step in the middle and the search
    // up from it, in two steps of five seconds per encoder where 640x360
    // took four. A step passes from one frame a second, the least that
    // still asks an encoder for pictures: on a loaded machine no encoder of
    // a sanitizer build kept up with even the smallest step, and at two
    // frames a second, two processors at a load of 60 left none beyond it;
    // each time the copy rightly offered to become a viewer only. This test
    // follows the results to the stored table.
    const auto [a_copy, b_copy] =
        start_pair({}, "env VELMORA_EVALUATION_LIMIT=384x216@30 VELMORA_EVALUATION_PASS_FPS=1");
    ASSERT_FALSE(HasFailure());
    Copy& a = *a_copy;
    Copy& b = *b_copy;
    const std::string a_user = user_of("copy-a");

    // A: the side menu's entry, Start; the bar moves while the encoders
    // are measured, and Ok follows its end.
    press(a, main_title, evaluation_title);
    press(a, evaluation_title, "Start");
    const auto started = std::chrono::steady_clock::now();
    std::vector<double> fractions;
    std::string output;
    const bool finished = copies::wait_for(
        [&] {
            if (a.act(evaluation_title, "progress-bar", "*", {"value"}, &output)) {
                double value = -1;
                if (std::sscanf(output.c_str(), "%lf", &value) == 1 && (fractions.empty() || value != fractions.back()))
                    fractions.push_back(value);
            }
            const auto s = a.screen();
            return s && s->find("push-button", "Ok", evaluation_title);
        },
        std::chrono::hours(1));
    const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
    std::string seen;
    for (double f : fractions)
        seen += " " + std::to_string(f);
    ASSERT_TRUE(finished) << "the evaluation did not finish within an hour (bar read:" << seen << ")\n"
                          << rig_->logs();
    std::printf("the evaluation took %.1f min; bar read:%s\n", minutes, seen.c_str());
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GE(fractions[i], fractions[i - 1]) << "the bar went back:" << seen;
    EXPECT_TRUE(a.screen()->find("label",
                                 "The performance evaluation process is successfully finished. Please press 'Ok' "
                                 "button to save results.",
                                 evaluation_title))
        << rig_->logs();

    // Ok: the table is stored, one row per usable encoder, and the core
    // restarts with it.
    const auto sockets = udp_sockets(rig_->rig(), 0);
    press(a, evaluation_title, "Ok");
    const auto warned = a.wait_screen([](const Screen& s) {
        return !s.window(evaluation_title) || s.window("Warning") != nullptr;
    });
    ASSERT_TRUE(warned) << "the evaluation dialog stayed after Ok\n" << rig_->logs();
    ASSERT_FALSE(warned->window("Warning"))
        << "the evaluation found no encoder that handles more than its smallest mode on this machine\n"
        << rig_->logs();
    const auto table_file = a.dir() / "home/.config/velmorax/velmorax.codecs.xml";
    ASSERT_TRUE(copies::wait_for([&] { return video_rows_of(copies::read_file(table_file)) > 0; }))
        << "no codec table with video rows in " << table_file << "\n"
        << copies::read_file(table_file) << rig_->logs();
    ASSERT_TRUE(copies::wait_for([&] {
        const auto now = udp_sockets(rig_->rig(), 0);
        return !now.empty() && std::none_of(now.begin(), now.end(), [&](const std::string& s) {
            return sockets.count(s) > 0;
        });
    })) << "A's core did not restart after Ok\n"
        << rig_->logs();
    const std::string table = copies::read_file(table_file);

    // The details: one entry per row, each listing the standard modes with
    // those it handles first.
    press(a, main_title, evaluation_title);
    press(a, evaluation_title, "Details");
    const auto details = a.wait_screen([](const Screen& s) {
        for (const Widget& w : s.widgets)
            if (w.window == "Details" && w.id == "combo-box" && !w.text.empty())
                return true;
        return false;
    });
    ASSERT_TRUE(details) << "no details dialog with its encoders\n" << rig_->logs();
    std::string first;
    for (const Widget& w : details->widgets)
        if (w.window == "Details" && w.id == "combo-box")
            first = w.text;
    act(a, "Details", "combo-box", first, {"items"}, &output);
    const auto encoders = lines_of(output);
    EXPECT_EQ(static_cast<int>(encoders.size()), video_rows_of(table)) << "encoders: " << output << "\ntable:\n"
                                                                         << table;
    int handling = 0;
    for (size_t row = 0; row < encoders.size(); ++row) {
        std::string current;
        for (const Widget& w : a.screen().value_or(Screen{}).widgets)
            if (w.window == "Details" && w.id == "combo-box")
                current = w.text;
        act(a, "Details", "combo-box", current, {"select", std::to_string(row)});
        std::vector<std::string> marks;
        ASSERT_TRUE(copies::wait_for([&] {
            marks.clear();
            const auto s = a.screen();
            if (!s || !s->find("combo-box", encoders[row], "Details") ||
                !a.act("Details", "table", "*", {"cells"}, &output))
                return false;
            for (const auto& cell : lines_of(output))
                if (cell == " Yes" || cell == " No")
                    marks.push_back(cell.substr(1));
            return !marks.empty();
        })) << "no modes listed for " << encoders[row] << "\n"
            << output << rig_->logs();
        const auto yes = std::count(marks.begin(), marks.end(), "Yes");
        EXPECT_TRUE(std::is_partitioned(marks.begin(), marks.end(), [](const std::string& m) { return m == "Yes"; }))
            << encoders[row] << ": a mode it handles after one it does not";
        std::printf("%s: %ld of %zu modes\n", encoders[row].c_str(), static_cast<long>(yes), marks.size());
        handling += yes > 0;
    }
    EXPECT_GT(handling, 0) << "no encoder handles any mode";
    press(a, "Details", "Ok");
    ASSERT_TRUE(a.wait_screen([](const Screen& s) { return !s.window("Details"); })) << rig_->logs();
    const auto ids = a.window_ids(evaluation_title);
    ASSERT_EQ(ids.size(), 1u) << rig_->logs();
    ASSERT_TRUE(a.close_window(ids[0]));
    ASSERT_TRUE(a.wait_screen([](const Screen& s) { return !s.window(evaluation_title); })) << rig_->logs();

    // B still watches A, whose screen moves: the megabyte B awaits comes
    // in seconds, not in the minute a still screen takes.
    copies::Group moving;
    ASSERT_TRUE(a.show_moving_pictures(moving));
    click_tile(b, a_user);
    ASSERT_TRUE(b.wait_screen([&](const Screen& s) { return video_window(s, a_user) != nullptr; }))
        << "B opened no video window for " << a_user << " after the evaluation\n"
        << rig_->logs();
    expect_picture(b, a_user);
}

} // namespace
