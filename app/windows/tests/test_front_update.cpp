// The main window's automatic update check, in-process: what its timer
// requests and when, and what a reply to that request opens. The HTTP client
// is not started, so requests only queue and the test answers them.
#include <gtest/gtest.h>

#include "runtime/nettime.h"
#include "window/tests/gtk_test_support.h"
#include "windows/front_window.h"
#include "windows/update_dialog.h"
#include "update_fixture.h"

namespace {

using window_test::when_shown;

std::string manifest(int major, int minor, const std::string& os = "Linux")
{
    return update_test::manifest("https://h/u.deb", "ab", "deb", major, minor, os);
}

class FrontUpdate : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        GtkApp::SetUp();
        window = create_window<FrontWindow>(handle(), {});
        ASSERT_TRUE(window);
    }
    void TearDown() override
    {
        window.reset();
        GtkApp::TearDown();
    }

    // The reply of the pending check.
    std::shared_ptr<IZTWeb::Response> reply(int64_t code, const std::string& body, int32_t status = 0) const
    {
        auto r = std::make_shared<IZTWeb::Response>();
        r->id = window->update_request_id;
        r->kind = ZTWeb::kind_manifest;
        r->status = status;
        r->response_code = code;
        r->body = body;
        return r;
    }

    // Runs an update dialog as the side menu's would, with an act once it
    // shows.
    void with_dialog_open(const std::function<void()>& act)
    {
        when_shown<UpdateDialog>([this] { return app->find_window<UpdateDialog>(WindowKey{}); },
                                 [act](UpdateDialog& d) {
                                     act();
                                     d.response(Gtk::RESPONSE_DELETE_EVENT);
                                 });
        run_update_dialog(handle(), window, manifest_offer());
    }
    static IZTWeb::Response manifest_offer()
    {
        IZTWeb::Response r;
        r.kind = ZTWeb::kind_manifest;
        r.status = 0;
        r.response_code = 200;
        r.body = manifest(7, 1);
        return r;
    }

    std::shared_ptr<FrontWindow> window;
};

TEST_F(FrontUpdate, TheFirstTickRequestsThenTwelveHoursPass)
{
    const uint64_t before_ms = nettime_mono_ns() / 1000000;
    EXPECT_TRUE(window->on_update_timer());
    const uint64_t first = window->update_request_id;
    EXPECT_NE(first, 0u);
    EXPECT_GE(window->update_check_due, before_ms + 43200000);
    EXPECT_LE(window->update_check_due, nettime_mono_ns() / 1000000 + 43200000);

    // Not due yet: no second request.
    EXPECT_TRUE(window->on_update_timer());
    EXPECT_EQ(window->update_request_id, first);

    // Due while the first is still pending: it is replaced.
    window->update_check_due = 0;
    EXPECT_TRUE(window->on_update_timer());
    EXPECT_NE(window->update_request_id, first);
    EXPECT_NE(window->update_request_id, 0u);

    // While a dialog is open the tick does nothing, even when due.
    window->update_check_due = 0;
    const uint64_t pending = window->update_request_id;
    bool ticked = false;
    with_dialog_open([&] {
        ticked = window->on_update_timer();
        EXPECT_EQ(window->update_request_id, pending);
        EXPECT_EQ(window->update_check_due, 0u);
    });
    EXPECT_TRUE(ticked);

    window->update_check_stopped = true;
    EXPECT_FALSE(window->on_update_timer());
}

TEST_F(FrontUpdate, OnlyANewerOfferForThisBuildOpensTheDialog)
{
    struct Case {
        const char* name;
        int64_t code;
        std::string body;
        int32_t status;
    };
    const std::vector<Case> silent = {
        {"404", 404, "", 0},
        {"500", 500, manifest(8, 0), 0},
        {"unresolved", 0, "", 3},
        {"not a manifest", 200, "<html>", 0},
        {"equal version", 200, manifest(7, 0), 0},
        {"older", 200, manifest(6, 9), 0},
        {"no Linux entry", 200, manifest(8, 0, "Windows"), 0},
    };
    for (const auto& c : silent) {
        SCOPED_TRACE(c.name);
        window->update_check_due = 0;
        ASSERT_TRUE(window->on_update_timer());
        window->on_web_reply(reply(c.code, c.body, c.status));
        EXPECT_EQ(window->update_request_id, 0u);
        EXPECT_FALSE(window->update_check_stopped);
        EXPECT_FALSE(app->find_window<UpdateDialog>(WindowKey{}));
    }

    // Another request's reply is not the check's.
    window->update_check_due = 0;
    ASSERT_TRUE(window->on_update_timer());
    auto other = reply(200, manifest(8, 0));
    other->id += 1;
    window->on_web_reply(other);
    EXPECT_NE(window->update_request_id, 0u);
    EXPECT_FALSE(window->update_check_stopped);

    // A newer offer opens the dialog in its new-version state, without a
    // request of its own; after it the check stops for the run.
    int dialog_state = 0;
    uint64_t dialog_request = 1;
    when_shown<UpdateDialog>([this] { return app->find_window<UpdateDialog>(WindowKey{}); },
                             [&](UpdateDialog& d) {
                                 dialog_state = d.state;
                                 dialog_request = d.request_id;
                                 d.cancel_button->clicked(); // "No"
                             });
    window->on_web_reply(reply(200, manifest(7, 1)));
    EXPECT_EQ(dialog_state, 2);
    EXPECT_EQ(dialog_request, 0u);
    EXPECT_TRUE(window->update_check_stopped);
    EXPECT_EQ(window->update_request_id, 0u);
    EXPECT_FALSE(window->on_update_timer());
}

TEST_F(FrontUpdate, AnOfferArrivingWhileADialogIsOpenIsDropped)
{
    ASSERT_TRUE(window->on_update_timer());
    const auto newer = reply(200, manifest(8, 0));
    size_t windows_before = 0, windows_after = 0;
    with_dialog_open([&] {
        windows_before = app->windows().size();
        window->on_web_reply(newer);
        windows_after = app->windows().size();
    });
    EXPECT_EQ(window->update_request_id, 0u);
    EXPECT_FALSE(window->update_check_stopped);
    // No second dialog over the open one.
    EXPECT_GE(windows_before, 1u);
    EXPECT_EQ(windows_after, windows_before);
}

TEST_F(FrontUpdate, AStartedInstallerHidesTheMainWindow)
{
    window->show();
    ASSERT_TRUE(window->get_visible());
    ASSERT_TRUE(window->on_update_timer());
    when_shown<UpdateDialog>([this] { return app->find_window<UpdateDialog>(WindowKey{}); },
                             [](UpdateDialog& d) {
                                 // What the Yes of a verified download records
                                 // before it hands the package over.
                                 d.set_state(UpdateDialog::state_installing);
                                 d.response(Gtk::RESPONSE_DELETE_EVENT);
                             });
    window->on_web_reply(reply(200, manifest(7, 1)));
    EXPECT_TRUE(window->update_check_stopped);
    EXPECT_FALSE(window->get_visible());
}

}  // namespace
