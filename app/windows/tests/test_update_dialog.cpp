// The update dialog in-process: replies to its check lead to their states,
// it takes only its own request's reply, progress reads in kB and percent,
// and a download from a local HTTPS server (in a private network namespace
// with only loopback, the test CA over the system bundle) is verified,
// refused for a wrong hash or a foreign type, deleted by Cancel, kept by
// closing, and handed to the desktop's handler for Debian packages.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "services/tests/https_rig.h"
#include "update_fixture.h"
#include "base/app_info.h"
#include "settings/storage.h"
#include "window/tests/gtk_test_support.h"
#include "windows/update_dialog.h"
#include "windows/update_manifest.h"

namespace {

namespace fs = std::filesystem;
using window_test::wait_until;
using window_test::when_shown;

// The process's own folders, set before GLib reads them: the download lands
// in config/velmorax, and the desktop opens Debian packages with a recorder
// that writes the file it was handed to `handed`.
struct Folders {
    fs::path root;
    fs::path handed;
    Folders()
    {
        char name[] = "/tmp/velmora-update-XXXXXX";
        root = mkdtemp(name) ? fs::path(name) : fs::path();
        if (root.empty())
            return;
        handed = root / "handed";
        update_test::record_package_handler(root / "config", root / "data", root / "recorder.sh", handed);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    }
    ~Folders()
    {
        if (!root.empty())
            fs::remove_all(root);
    }
};
const Folders folders;

IZTWeb::Response manifest_reply(const std::string& body, int64_t code = 200, int32_t status = 0)
{
    IZTWeb::Response r;
    r.kind = ZTWeb::kind_manifest;
    r.status = status;
    r.response_code = code;
    r.body = body;
    return r;
}

using update_test::manifest;

class UpdateDialogTest : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folders.root.empty()) << "no temporary folder";
        GtkApp::SetUp();
        delete_update_file();
    }
    void TearDown() override
    {
        GtkApp::TearDown();
        ZTWeb::instance()->stop();
    }

    // Runs the dialog from reply; when it shows, act on it (the test closes
    // it there).
    std::shared_ptr<UpdateDialog> run(const IZTWeb::Response& reply, std::function<void(UpdateDialog&)> act)
    {
        when_shown<UpdateDialog>([this] { return app->find_window<UpdateDialog>(WindowKey{}); }, std::move(act));
        return run_update_dialog(handle(), {}, reply);
    }

    static void close(UpdateDialog& dialog) { dialog.response(Gtk::RESPONSE_DELETE_EVENT); }
};

TEST_F(UpdateDialogTest, RepliesToAFreshCheckLeadToTheirStates)
{
    // The client is not started: the check's request stays queued and the
    // test answers it as the client would.
    const std::string newer = manifest("https://h/u.deb", "ab", "deb", 7, 1);
    struct Case {
        const char* name;
        IZTWeb::Response reply;
        int state;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"404", manifest_reply("not found", 404), 6, "Current application version is actual."},
        {"500", manifest_reply(newer, 500), 9, "Failed on update the application. Please try to do update manually."},
        {"refused", manifest_reply("", 0, 2), 8,
         "Failed to establish connection with the update server. Please try to do update manually."},
        {"unresolved", manifest_reply("", 0, 3), 7, "Problems with Internet. Please try to do update manually."},
        {"cancelled", manifest_reply("", 0, 1), 9, "Failed on update the application. Please try to do update manually."},
        {"not a manifest", manifest_reply("<html>"), 9, "Failed on update the application. Please try to do update manually."},
        {"equal version", manifest_reply(manifest("u", "s", "deb", 7, 0)), 6, "Current application version is actual."},
        {"no Linux entry", manifest_reply(manifest("u", "s", "msi", 7, 1, "Windows")), 6,
         "Current application version is actual."},
        {"newer", manifest_reply(newer), 2,
         "There is new application version: 7.1.\nWould you like to download application update now?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int state_at_start = 0;
        std::string text, cancel_label;
        bool update_visible = false;
        const auto dialog = run({}, [&](UpdateDialog& d) {
            state_at_start = d.state;
            auto reply = std::make_shared<IZTWeb::Response>(c.reply);
            // Replies that are not to this request change nothing: an older
            // check's (cancelled) and another listener's.
            reply->id = d.request_id - 1;
            d.on_web_reply(reply);
            reply->id = d.request_id + 1;
            d.on_web_reply(reply);
            EXPECT_EQ(d.state, 1);
            reply->id = d.request_id;
            d.web_reply(*reply);
            EXPECT_TRUE(wait_until([&] { return d.state != 1; })) << "waited for the reply to be taken";
            text = d.message_label->get_text();
            cancel_label = d.cancel_button->get_label();
            update_visible = d.update_button->get_visible();
            close(d);
        });
        ASSERT_TRUE(dialog);
        EXPECT_EQ(state_at_start, 1);
        EXPECT_EQ(dialog->state, c.state);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(update_visible, c.state == 2);
        EXPECT_EQ(cancel_label, c.state == 2 ? "No" : "Ok");
    }
}

TEST_F(UpdateDialogTest, ProgressShowsKilobytesAndPercentWhileDownloading)
{
    const auto dialog = run(manifest_reply(manifest("https://127.0.0.1:1/u.deb", "ab")), [](UpdateDialog& d) {
        // Opened with a newer offer: no request of its own.
        EXPECT_EQ(d.state, 2);
        EXPECT_EQ(d.request_id, 0u);
        EXPECT_TRUE(d.message_label->get_use_markup());
        d.update_button->clicked();
        ASSERT_EQ(d.state, 3);
        EXPECT_FALSE(d.message_label->get_use_markup());
        EXPECT_EQ(d.message_label->get_text(), "Downloading update file: 0 / 0 kB\nPlease wait...");

        d.show_progress(std::make_shared<UpdateDialog::Progress>(UpdateDialog::Progress{0, 700}));
        EXPECT_EQ(d.download_progress->get_text(), "0 %");
        EXPECT_EQ(d.download_progress->get_fraction(), 0.0);
        d.show_progress(std::make_shared<UpdateDialog::Progress>(UpdateDialog::Progress{2048, 1024}));
        EXPECT_EQ(d.message_label->get_text(), "Downloading update file: 1 / 2 kB\nPlease wait...");
        EXPECT_EQ(d.download_progress->get_text(), "50 %");
        EXPECT_DOUBLE_EQ(d.download_progress->get_fraction(), 0.5);

        // Past 1 GiB the transfer ends, its file goes, the update failed.
        d.show_progress(
            std::make_shared<UpdateDialog::Progress>(UpdateDialog::Progress{0, update_download_limit + 1}));
        EXPECT_EQ(d.state, 9);
        EXPECT_EQ(d.request_id, 0u);
        EXPECT_EQ(d.output_file, nullptr);
        EXPECT_FALSE(fs::exists(UpdateDialog::download_path()));
        // Reports after that change nothing.
        d.show_progress(std::make_shared<UpdateDialog::Progress>(UpdateDialog::Progress{2048, 2048}));
        EXPECT_EQ(d.download_progress->get_text(), "50 %");
        close(d);
    });
    ASSERT_TRUE(dialog);
}

TEST_F(UpdateDialogTest, ATypeOtherThanDebNeverBecomesAFileName)
{
    for (const std::string type : {"../../x", "exe", "deb/../../y", ""}) {
        SCOPED_TRACE(type);
        const auto dialog = run(manifest_reply(manifest("https://127.0.0.1:1/u.deb", "ab", type)), [](UpdateDialog& d) {
            EXPECT_EQ(d.state, 2);
            d.update_button->clicked();
            EXPECT_EQ(d.state, 9);
            EXPECT_EQ(d.request_id, 0u);
            EXPECT_EQ(d.output_file, nullptr);
            close(d);
        });
        ASSERT_TRUE(dialog);
        EXPECT_FALSE(fs::exists(UpdateDialog::download_path()));
        EXPECT_EQ(fs::directory_iterator(VelmoraAppPath::folder()), fs::directory_iterator());
    }
}

// A link in the download's place (another user could plant one in a shared
// folder) is never written through nor removed: the download is refused and
// the dialog says why.
TEST_F(UpdateDialogTest, ALinkInTheDownloadsPlaceRefusesTheDownload)
{
    const fs::path victim = folders.root / "victim.txt";
    std::ofstream(victim) << "a file of the user's own";
    const std::string path = UpdateDialog::download_path();
    fs::create_symlink(victim, path);
    const auto dialog = run(manifest_reply(manifest("https://127.0.0.1:1/u.deb", "ab")), [&](UpdateDialog& d) {
        ASSERT_EQ(d.state, 2);
        d.update_button->clicked();
        EXPECT_EQ(d.state, 9);
        EXPECT_EQ(d.request_id, 0u);
        EXPECT_EQ(d.output_file, nullptr);
        EXPECT_EQ(d.message_label->get_text(), "The update cannot be downloaded into the folder: " +
                                                   VelmoraAppPath::folder() +
                                                   ".\nA file of the download's name is already there: update.deb.");
        d.cancel_button->clicked();
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(webtest::read_file(victim.string()), "a file of the user's own");
    EXPECT_TRUE(fs::is_symlink(path)) << "not the dialog's to remove";
    fs::remove(path);
    fs::remove(victim);
}

// Downloads from a local HTTPS server.
class UpdateDownload : public UpdateDialogTest {
protected:
    static void SetUpTestSuite() { certificates_error = webtest::prepare_certificates(dir); }
    static void TearDownTestSuite() { webtest::remove_certificates(dir); }
    void SetUp() override
    {
        ASSERT_EQ(certificates_error, "");
        UpdateDialogTest::SetUp();
        package = std::string(300 * 1024, '\0');
        for (size_t i = 0; i < package.size(); ++i)
            package[i] = char(i * 7 + i / 251);
        std::ofstream(dir / "velmora.deb", std::ios::binary) << package;
        server = std::make_unique<webtest::Server>(dir, "trusted", "update");
        ASSERT_GT(server->port(), 0);
        // The transfers are waited for as for a hang: a busy machine can
        // hold the local server's handshake past the 15 s a user waits.
        const auto hang_ms = std::chrono::milliseconds(window_test::hang_deadline).count();
        ZTWeb::set_time_limits_for_test(hang_ms, hang_ms / 1000, hang_ms);
        ZTWeb::instance()->start();
    }
    void TearDown() override
    {
        ZTWeb::set_time_limits_for_test(0, 0, 0);
        UpdateDialogTest::TearDown();
    }

    // A newer offer of the served package with hash sha256.
    IZTWeb::Response offer(const std::string& sha256) const
    {
        return manifest_reply(manifest(server->url() + "/file/velmora.deb", sha256));
    }

    // In state 2: Yes, then wait for the download's end.
    static void download(UpdateDialog& d)
    {
        ASSERT_EQ(d.state, 2);
        d.update_button->clicked();
        ASSERT_EQ(d.state, 3);
        EXPECT_TRUE(wait_until([&] { return d.state != 3; })) << "waited for the download";
    }

    static inline fs::path dir;
    static inline std::string certificates_error;
    std::string package;
    std::unique_ptr<webtest::Server> server;
};

TEST_F(UpdateDownload, TheCheckAsksTheSiteForUpdateJsonWithTheDetailedUserAgent)
{
    // The site's host names 127.0.0.1 in this namespace, and the test CA
    // signed a certificate for it; the server answers 404 for update.json.
    const VelmoraAppInfo info;
    const std::string host = strip_url_scheme(info.site_url(0, true));
    ASSERT_TRUE(webtest::sign_certificate(dir, "trusted", "site", host, "DNS:" + host));
    std::ofstream(dir / "hosts") << "127.0.0.1 " << host << "\n";
    ASSERT_EQ(mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    const webtest::Server site(dir, "site", "site", 443);
    ASSERT_EQ(site.port(), 443);

    const auto dialog = run({}, [](UpdateDialog& d) {
        EXPECT_EQ(d.state, 1);
        EXPECT_TRUE(wait_until([&] { return d.state != 1; })) << "waited for the check's reply";
        close(d);
    });
    umount2("/etc/hosts", MNT_DETACH);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->state, 6); // 404: nothing newer offered
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"method\": \"GET\""), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\"path\": \"/update.json\""), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\"agent\": \"" + info.user_agent(true) + "\""), std::string::npos) << requests[0];
}

TEST_F(UpdateDownload, AVerifiedPackageAwaitsInstallingAndCancelDeletesIt)
{
    // The manifest's digest in upper case matches too.
    const auto dialog = run(offer(webtest::sha256_upper(package)), [this](UpdateDialog& d) {
        download(d);
        EXPECT_EQ(d.state, 4);
        EXPECT_EQ(d.message_label->get_text(),
                  "The update file successfully downloaded. Would you like to install update now?");
        EXPECT_EQ(webtest::read_file(UpdateDialog::download_path()), package);
        EXPECT_EQ(d.output_file, nullptr);
        d.cancel_button->clicked(); // "No"
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->state, 4);
    EXPECT_FALSE(fs::exists(UpdateDialog::download_path()));
    // The download asked with the detailed user agent.
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\"agent\": \"net.velmorax/7.0 (Linux"), std::string::npos) << requests[0];
}

TEST_F(UpdateDownload, ClosingLeavesTheFileToTheNextStart)
{
    const auto dialog = run(offer(to_lower_copy(webtest::sha256_upper(package))), [](UpdateDialog& d) {
        download(d);
        EXPECT_EQ(d.state, 4);
        close(d);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(webtest::read_file(UpdateDialog::download_path()), package);
    delete_update_file();
    EXPECT_FALSE(fs::exists(UpdateDialog::download_path()));
}

TEST_F(UpdateDownload, OnlyItsOwnRequestsReplyMovesTheDownload)
{
    const auto dialog = run(offer(webtest::sha256_upper(package)), [this](UpdateDialog& d) {
        d.update_button->clicked();
        ASSERT_EQ(d.state, 3);
        // A finished download of someone else, with the right hash even:
        // the dialog's file stays open for its own transfer.
        auto foreign = std::make_shared<IZTWeb::Response>();
        foreign->id = d.request_id + 1;
        foreign->kind = ZTWeb::kind_download;
        foreign->status = 0;
        foreign->response_code = 200;
        foreign->sha256 = webtest::sha256_upper(package);
        d.on_web_reply(foreign);
        EXPECT_EQ(d.state, 3);
        EXPECT_NE(d.output_file, nullptr);
        EXPECT_TRUE(wait_until([&] { return d.state != 3; })) << "waited for the download";
        EXPECT_EQ(d.state, 4);
        close(d);
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(webtest::read_file(UpdateDialog::download_path()), package);
}

TEST_F(UpdateDownload, AWrongHashOrAFailedTransferIsNoUpdate)
{
    struct Case {
        const char* name;
        std::string url;
        std::string sha256;
        int state;
    };
    const std::string right = webtest::sha256_upper(package);
    const std::vector<Case> cases = {
        {"wrong hash", server->url() + "/file/velmora.deb", webtest::sha256_upper("other"), 9},
        // The 404 page's hash is no package's, and its status comes first.
        {"404 with the page's hash", server->url() + "/missing.deb", webtest::sha256_upper("not found"), 9},
        {"refused", "https://127.0.0.1:1/velmora.deb", right, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dialog = run(manifest_reply(manifest(c.url, c.sha256)), [](UpdateDialog& d) {
            download(d);
            d.update_button->clicked(); // hidden; and nothing to install
            close(d);
        });
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->state, c.state);
    }
    EXPECT_FALSE(fs::exists(folders.handed));
}

TEST_F(UpdateDownload, InstallingHandsTheVerifiedPackageToTheDesktop)
{
    const auto dialog = run(offer(webtest::sha256_upper(package)), [](UpdateDialog& d) {
        download(d);
        ASSERT_EQ(d.state, 4);
        d.update_button->clicked(); // "Yes"
    });
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->state, 5);
    EXPECT_FALSE(dialog->get_visible());
    // The handler runs in a process of its own.
    EXPECT_TRUE(wait_until([] { return !webtest::read_file(folders.handed).empty(); }))
        << "waited for the desktop's handler to be started";
    EXPECT_EQ(webtest::read_file(folders.handed), UpdateDialog::download_path() + "\n");
    // Handed over, not run: the package is not executable.
    struct stat st {};
    ASSERT_EQ(stat(UpdateDialog::download_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

}  // namespace
