// The evaluation details dialog: which standard modes a codec-table row
// marks as handled, and the encoder list beside the rows, an unreadable
// catalogue entry included.
#include <gtest/gtest.h>

#include "evaluation_fixture.h"
#include "services/engine_wrappers.h"
#include "windows/evaluate_details_dialog.h"

namespace {

using namespace evaluation_test;
using window_test::when_shown;

// An all-zero mode, given to the dialog's functions where a test has no mode to pass.
const netvideo_mode none{};

// Reads the texts from column 0 of the model, where Gtk::ComboBoxText keeps them, so the active
// row stays as it is.
std::vector<std::string> combo_rows(Gtk::ComboBoxText& combo)
{
    std::vector<std::string> rows;
    for (const auto& row : combo.get_model()->children()) {
        Glib::ustring text;
        row.get_value(0, text);
        rows.push_back(text);
    }
    return rows;
}

TEST(EvaluateDetailsModes, TheMaximumMarksEveryModeUpToItInListOrder)
{
    const auto modes = standard_video_modes();
    // The expected counts below are positions in this list, so a mode added to or taken from it
    // has to fail here first.
    ASSERT_EQ(modes.size(), 46u);
    // One number describes a whole result because the handled modes are an unbroken run from the
    // head of the list. With 33 passed, indexes 0 to 32 are marked and 33 to 45 are not.
    struct Case {
        netvideo_mode maximum;
        size_t passed;  // the first `passed` modes of the list
    } cases[] = {
        // Up to 1920x1080 at 30, so 1280x720 at 60 and 1280x1280 at 60 too.
        {{1920, 1080, 30, 1}, 33},
        {{64, 64, 1, 1}, 0},
        {{3840, 2160, 60, 1}, 46},
    };
    for (const auto& c : cases) {
        const auto records = EvaluateDetailsDialog::passed_modes(c.maximum, none);
        ASSERT_EQ(records.size(), modes.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_TRUE(netvideo_mode_equals(records[i].first, modes[i])) << i;
            EXPECT_EQ(records[i].second, i < c.passed) << c.maximum.width << "x" << c.maximum.height << " mode " << i;
        }
    }
    // The two sides of the boundary. 1280x1280 at 60 is 98,304,000 pixels a second against
    // 62,208,000 for the maximum, and its rate is higher too, yet it is marked. Neither rate nor
    // throughput alone decides.
    const auto fhd30 = EvaluateDetailsDialog::passed_modes({1920, 1080, 30, 1}, none);
    EXPECT_EQ(fhd30[31].first.width, 1280u);
    EXPECT_EQ(fhd30[31].first.rate_num, 60u);
    EXPECT_TRUE(fhd30[31].second) << "1280x1280 at 60";
    EXPECT_FALSE(fhd30[33].second) << "1920x1080 at 60";
}

class EvaluateDetails : public EvaluationWindows {};

// Rows and encoders are matched by position. If the unreadable entry were dropped from the list,
// the third encoder's name would stand beside the second row's results.
TEST_F(EvaluateDetails, AnUnreadableEntryStandsAsNotAvailableSoNamesStayBesideTheirRows)
{
    Encoder unreadable;
    unreadable.readable = false;
    // Two entries come before the three given here. They are not listed, so the combo box's row 0
    // is x264.
    set_catalogue(2, {{1, 2, "H264", "x264"}, unreadable, {1, 1, "VP8X", "vp8enc"}});
    std::vector<ZTVideoEncoderProfile> rows(3);
    rows[0].maximum = {1280, 720, 30, 1};
    // The unreadable entry's row has a real maximum, so the empty table expected for it comes from
    // the entry and not from a missing result.
    rows[1].maximum = {1920, 1080, 60, 1};
    rows[2].maximum = {3840, 2160, 60, 1};

    std::vector<std::string> names;
    std::vector<size_t> table_sizes, passed_rows;
    std::string first_row;
    // The handler is set up before the dialog is opened below, because that call returns only
    // after the dialog has been answered. What the handler reads is kept in locals for the checks
    // afterwards.
    when_shown<EvaluateDetailsDialog>(
        [this] { return app->find_window<EvaluateDetailsDialog>(WindowKey{}); },
        [&](EvaluateDetailsDialog& d) {
            names = combo_rows(*d.codecs_combobox);
            for (int row = 0; row < 3; ++row) {
                // GTK emits the change signal inside this call, so the table already belongs to
                // the new row when it is counted.
                d.codecs_combobox->set_active(row);
                size_t passed = 0;
                for (const auto& item : d.list_store->children())
                    passed += item.get_value(d.columns.passed_text) == " Yes";
                table_sizes.push_back(d.list_store->children().size());
                passed_rows.push_back(passed);
                if (row == 0) {
                    const auto item = *d.list_store->children().begin();
                    first_row = item.get_value(d.columns.resolution) + "|" + item.get_value(d.columns.frequency) +
                                "|" + item.get_value(d.columns.passed_text);
                    const auto icon = item.get_value(d.columns.passed_icon);
                    EXPECT_TRUE(icon && icon->get_height() == 16);
                }
            }
            d.ok_button->clicked();
        });
    const auto dialog = show_evaluate_details(handle(), {}, none, {}, rows);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->get_visible()) << "Ok closed it";
    EXPECT_EQ(names, (std::vector<std::string>{"Third party software encoder / x264 / H.264", "N/A",
                                               "Platform software encoder / vp8enc / VP8"}));
    // The unreadable entry empties the table when it is chosen, and the encoder after it fills the
    // table again with all 46 modes.
    EXPECT_EQ(table_sizes, (std::vector<size_t>{46, 0, 46})) << "no table under N/A";
    // 1280x720 at 30 is the 29th mode; the last row reaches every mode.
    EXPECT_EQ(passed_rows, (std::vector<size_t>{29, 0, 46}));
    EXPECT_EQ(first_row, "256x144|30 Hz| Yes");
    EXPECT_EQ(dialog->get_title(), "Details");
    EXPECT_EQ(dialog->ok_button->get_label(), "Ok");
    EXPECT_EQ(dialog->title_label->get_text(),
              "This is a detailed performance evaluation report. Please select a codec from the list to display "
              "results.");
}

TEST_F(EvaluateDetails, WithoutRowsTheEncodersAreListedButNoTableShown)
{
    set_catalogue(1, {{2, 1, "H264", "vaapih264enc"}});
    std::vector<std::string> names;
    // Starts at 1, so the 0 expected at the end can only have come from the handler.
    size_t table = 1;
    when_shown<EvaluateDetailsDialog>([this] { return app->find_window<EvaluateDetailsDialog>(WindowKey{}); },
                                      [&](EvaluateDetailsDialog& d) {
                                          names = combo_rows(*d.codecs_combobox);
                                          table = d.list_store->children().size();
                                          // Answers as closing the window would, so the run ends
                                          // without the Ok button.
                                          d.response(Gtk::RESPONSE_DELETE_EVENT);
                                      });
    ASSERT_TRUE(show_evaluate_details(handle(), {}, none, {}, {}));
    EXPECT_EQ(names, std::vector<std::string>{"Platform hardware encoder / vaapih264enc / H.264"});
    EXPECT_EQ(table, 0u);
}

}  // namespace
