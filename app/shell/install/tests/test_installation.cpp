// What `cmake --install` puts on the system: the program, its desktop entry
// and metainfo (both valid for the desktop's own checkers), its icon in the
// hicolor theme at ten sizes and a message catalogue for each of the 14
// languages, found by gettext under the language names users have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command.h"
#include "base/app_info.h"

using install_test::read_file;
using install_test::run;
using install_test::TempFolder;

namespace {

const std::string install_folder = std::string(VELMORA_SOURCE_DIR) + "/app/shell/install";
const std::string desktop_entry = install_folder + "/net.velmorax.desktop";
const std::string metainfo = install_folder + "/net.velmorax.metainfo.xml";

TEST(DesktopFiles, PassTheDesktopChecks)
{
    struct Case {
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {{"desktop-file-validate", desktop_entry}},
        // The application id has two parts and stays so: the checker's
        // advice on reverse-DNS ids is an information here.
        {{"appstreamcli", "validate", "--no-net", "--override=cid-desktopapp-is-not-rdns=info", metainfo}},
    };
    for (const auto& c : cases) {
        const auto r = run(c.command);
        EXPECT_EQ(r.status, 0) << c.command[0] << ": " << r.what();
    }
}

TEST(DesktopFiles, NameTheApplicationItsVersionAndEachOther)
{
    const VelmoraAppInfo info;
    const std::string entry = read_file(desktop_entry);
    const std::string meta = read_file(metainfo);
    EXPECT_NE(entry.find("\nName=" + info.app_name(false, false) + "\n"), std::string::npos) << entry;
    EXPECT_NE(meta.find("<id>" + info.app_id() + "</id>"), std::string::npos) << meta;
    EXPECT_NE(meta.find(">" + info.app_id() + ".desktop</launchable>"), std::string::npos) << meta;
    EXPECT_NE(meta.find("<release version=\"" + info.version_text(false) + "\""), std::string::npos) << meta;
}

// The value of a key of the desktop entry's main group ("" when absent).
std::string entry_value(const std::string& entry, const std::string& key)
{
    const auto at = entry.find("\n" + key + "=");
    if (at == std::string::npos)
        return "";
    const auto from = at + key.size() + 2;
    return entry.substr(from, entry.find('\n', from) - from);
}

// Width and height from a PNG's header; zero when it is not a PNG.
std::pair<uint32_t, uint32_t> png_size(const std::string& bytes)
{
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// One install of the build tree into a folder of its own (DESTDIR), with
// the prefix /usr as a distribution's package has it.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        destdir_ = new TempFolder;
        installed_ = new install_test::Result(run({VELMORA_CMAKE, "--install", VELMORA_BINARY_DIR, "--prefix", "/usr"},
                                                  {{"DESTDIR", destdir_->path()}}));
    }
    static void TearDownTestSuite()
    {
        delete installed_;
        delete destdir_;
    }
    void SetUp() override { ASSERT_EQ(installed_->status, 0) << installed_->what(); }

    static std::string usr() { return destdir_->path() + "/usr"; }

    static TempFolder* destdir_;
    static install_test::Result* installed_;
};

TempFolder* Installed::destdir_ = nullptr;
install_test::Result* Installed::installed_ = nullptr;

TEST_F(Installed, HoldsTheProgramItsEntryMetainfoAndIcons)
{
    const std::string entry = read_file(usr() + "/share/applications/net.velmorax.desktop");
    ASSERT_FALSE(entry.empty()) << "no desktop entry";
    EXPECT_EQ(entry, read_file(desktop_entry));
    EXPECT_EQ(read_file(usr() + "/share/metainfo/net.velmorax.metainfo.xml"), read_file(metainfo));

    // The entry starts the installed program and shows the installed icon.
    const std::string program = usr() + "/bin/" + entry_value(entry, "Exec");
    EXPECT_EQ(entry_value(entry, "Exec"), "velmora");
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << program;
    const std::string icon = entry_value(entry, "Icon");
    EXPECT_EQ(icon, VelmoraAppInfo().app_id());

    for (uint32_t size : {16, 22, 24, 32, 48, 64, 96, 128, 256, 512}) {
        const std::string folder = std::to_string(size) + "x" + std::to_string(size);
        const std::string file = usr() + "/share/icons/hicolor/" + folder + "/apps/" + icon + ".png";
        EXPECT_EQ(png_size(read_file(file)), std::make_pair(size, size)) << file;
    }
    const auto icons = run({"find", usr() + "/share/icons", "-type", "f"});
    EXPECT_EQ(std::count(icons.out.begin(), icons.out.end(), '\n'), 10) << icons.out;
}

TEST_F(Installed, CataloguesAnswerTheLanguagesUsersHave)
{
    // LANGUAGE as the program sets it from LANG ("pt_BR.UTF-8" gives
    // "pt_BR"), and a translation each catalogue must give. gettext's names
    // are case-sensitive: a catalogue in a folder "pt_br" is never found.
    struct Case {
        const char* language;
        const char* cancel;
    };
    const Case cases[] = {
        {"de_DE", "Abbrechen"},  {"en_GB", "Cancel"},    {"es_ES", "Cancelar"},  {"es_US", "Cancelar"},
        {"fr_FR", "Annuler"},    {"hy_AM", "Չեղարկել"},  {"it_IT", "Annulla"},   {"ja_JP", "キャンセル"},
        {"ko_KR", "취소"},       {"pl_PL", "Anuluj"},    {"pt_BR", "Cancelar"},  {"ru_RU", "Отмена"},
        {"tr_TR", "İptal"},      {"zh_CN", "取消"},
    };
    const auto folders = run({"ls", usr() + "/share/locale"}, {{"LC_ALL", "C"}});
    EXPECT_EQ(folders.out, "de\nen\nes\nes_US\nfr\nhy\nit\nja\nko\npl\npt_BR\nru\ntr\nzh_CN\n");
    for (const auto& c : cases) {
        const auto r = run({"gettext", "--domain=velmorax", "Cancel"},
                           {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", c.language}, {"TEXTDOMAINDIR", usr() + "/share/locale"}});
        EXPECT_EQ(r.out, c.cancel) << c.language << ": " << r.what();
    }
    // The key texts of the notifications read as words, in English too.
    const auto key = run({"gettext", "--domain=velmorax", "User_connected_postfix"},
                         {{"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "en_US"}, {"TEXTDOMAINDIR", usr() + "/share/locale"}});
    EXPECT_EQ(key.out, "connected");
}

}  // namespace
