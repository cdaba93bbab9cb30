// The pictures, the icon and the interface definitions of the second bundle.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "resources/pictures/picture_table.h"
#include "resources/resources.h"

namespace {

// Width and height stay 0 unless a pixbuf came out. The error text is filled only when GLib
// reported one, so ok can be false beside an empty error.
struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::string error;
};

Decoded decode(const std::vector<uint8_t>& png)
{
    Decoded result;
    // Naming the type fixes the format: bytes of another image kind fail here instead of being
    // recognised and decoded.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    // A successful write is not enough: closing ends the data, and a file that breaks off early
    // may be reported only then.
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        // The loader owns this pixbuf, so its size is copied out before the loader is released and
        // it is not released itself.
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        result.ok = pixbuf != nullptr;
        if (pixbuf) {
            result.width = gdk_pixbuf_get_width(pixbuf);
            result.height = gdk_pixbuf_get_height(pixbuf);
        }
    } else {
        // Reached when either call failed. The null error argument leaves the first failure's
        // message in place for the result.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (error) {
        result.error = error->message;
        g_error_free(error);
    }
    g_object_unref(loader);
    return result;
}

bool starts_with_png_signature(const std::vector<uint8_t>& bytes)
{
    static const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size test comes first so that a short or empty vector is never read past its end. It is
    // strict: the eight signature bytes alone, with no image after them, do not count.
    return bytes.size() > sizeof signature && std::equal(std::begin(signature), std::end(signature), bytes.begin());
}

TEST(PictureResources, EveryPictureOfTheTableDecodesAtItsSize)
{
    for (const auto& picture : pictures::kPictures) {
        SCOPED_TRACE("picture " + std::to_string(picture.id));
        const auto png = load_png_resource(picture.id);
        // An assertion ends the whole test at the first picture that is missing or broken, with
        // the trace naming its id. Wrong sizes are only expectations, so the loop goes on and
        // reports each of them.
        ASSERT_TRUE(starts_with_png_signature(png));
        const Decoded decoded = decode(png);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.width, picture.width);
        EXPECT_EQ(decoded.height, picture.height);
    }
}

TEST(PictureResources, TheProgramCarriesSixtyEightPicturesIncludingEveryOneTheWindowsLoad)
{
    std::set<uint16_t> ids;
    for (const auto& picture : pictures::kPictures) {
        EXPECT_GE(picture.id, 104);
        EXPECT_LE(picture.id, 195);
        ids.insert(picture.id);
    }
    // The table's own static_assert fixes the number of rows; a set drops repeats, so this fails
    // when two rows share an id.
    EXPECT_EQ(ids.size(), 68u);

    // The windows and dialogs, and the two spare numbers.
    const uint16_t used[] = {
        135, 190, 193, 157, 158, 163, 166, 189,                                   // shell
        110, 111, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128,     // main window
        130, 131, 132, 150, 151, 159, 160, 164, 165, 187, 188, 191, 192,
        138, 139, 155, 173, 174, 183, 184, 185, 186, 194, 195,                    // video window
        116, 154, 104, 114, 175, 176, 177, 178, 179, 180, 181, 182, 152,          // others
        168, 169, 170, 172, 129, 143, 147, 144, 161,
    };
    // The list holds 68 different numbers, so together with the count above it must match the
    // table's ids exactly. Each number is checked twice: for a row in the table and for a PNG in
    // the bundle.
    for (uint16_t id : used) {
        EXPECT_TRUE(ids.count(id)) << id;
        EXPECT_FALSE(load_png_resource(id).empty()) << id;
    }
}

TEST(PictureResources, PicturesWhoseSizeTheWindowsRelyOn)
{
    // These sizes are written out again on purpose. The test over the whole table compares each
    // PNG with its row, so it would still pass if a row and its drawing changed together; this one
    // would not.
    const struct {
        uint32_t id;
        int width, height;
    } cases[] = {
        {116, 128, 128},  {129, 532, 532},  {131, 660, 160}, {132, 660, 160}, {143, 256, 256},
        {147, 4388, 1024}, {154, 800, 280}, {157, 144, 144}, {158, 144, 144}, {163, 144, 144},
        {166, 144, 144},  {175, 144, 144},  {182, 144, 144}, {189, 144, 144}, {193, 144, 144},
    };
    for (const auto& c : cases) {
        const Decoded decoded = decode(load_png_resource(c.id));
        EXPECT_TRUE(decoded.ok) << c.id;
        EXPECT_EQ(decoded.width, c.width) << c.id;
        EXPECT_EQ(decoded.height, c.height) << c.id;
    }
}

TEST(PictureResources, OnlyTheLowSixteenBitsOfTheIdCount)
{
    const auto logo = load_png_resource(135);
    // Without this, two empty results would compare equal below and prove nothing.
    ASSERT_FALSE(logo.empty());
    // 135 + 0x10000 is 0x10087, and masking with 0xFFFF leaves 0x87, which is 135 again.
    EXPECT_EQ(load_png_resource(135 + 0x10000), logo);
    EXPECT_EQ(load_png_resource(0xABCD0000u | 135), logo);
}

// 103 and 196 lie just outside the table's range and 105 in a gap within it. 0x10000 is masked to
// 0 and 0xFFFFFFFF to 65535, neither of which has a row.
TEST(PictureResources, NumbersWithoutAPictureGiveNothing)
{
    // 146 is the icon, drawn at many sizes, never a single picture.
    for (uint32_t id : {105u, 146u, 0u, 103u, 196u, 0x10000u, 0xFFFFFFFFu})
        EXPECT_TRUE(load_png_resource(id).empty()) << id;
}

TEST(PictureResources, TheIconDecodesAtEachOfItsTenSizes)
{
    const auto sizes = icon_resource_sizes();
    ASSERT_EQ(sizes.size(), 10u);
    // Callers are promised the smallest size first, so a new size has to be inserted in order.
    EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
    EXPECT_EQ(sizes.front(), 16);
    EXPECT_EQ(sizes.back(), 512);
    for (int size : sizes) {
        const Decoded decoded = decode(load_icon_resource(size));
        EXPECT_TRUE(decoded.ok) << size << ": " << decoded.error;
        EXPECT_EQ(decoded.width, size);
        EXPECT_EQ(decoded.height, size);
    }
    // load_icon_resource compares the size with its list before it builds a path, so there is no
    // rounding to a neighbour: 17 gives nothing although 16 exists.
    for (int size : {0, -16, 17, 1024})
        EXPECT_TRUE(load_icon_resource(size).empty()) << size;
}

TEST(PictureResources, GtkIconThemeFindsTheIconByNameAtEachSize)
{
    // The theme searches the resources registered with GLib, and the second bundle joins them only
    // on its first use. This has to come before the look-ups, also when the test runs alone.
    ASSERT_FALSE(load_icon_resource(48).empty());  // registers the bundle
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_add_resource_path(theme, pictures::kIconResourceRoot);
    for (int size : icon_resource_sizes()) {
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, pictures::kIconName, size, GTK_ICON_LOOKUP_FORCE_SIZE);
        ASSERT_NE(info, nullptr) << size;
        GError* error = nullptr;
        GdkPixbuf* icon = gtk_icon_info_load_icon(info, &error);
        ASSERT_NE(icon, nullptr) << size << ": " << (error ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(icon), size);
        // The forced size scales whatever file was found, so the width alone could be right for a
        // wrong source. The path shows that the drawing made for this size was used.
        EXPECT_STREQ(gtk_icon_info_get_filename(info),
                     ("/net/velmora/icons/" + std::to_string(size) + "x" + std::to_string(size) +
                      "/apps/net.velmorax.png").c_str());
        g_object_unref(icon);
        g_object_unref(info);
    }
    g_object_unref(theme);
}

TEST(InterfaceDefinitions, UnknownOrMalformedIdsGiveNothing)
{
    // The empty id and those with a slash are refused before any look-up. The others are looked up
    // and missed: "front_window.ui" becomes "/net/velmora/ui/front_window.ui.ui".
    for (const char* id : {"", "no_such_window", "../png/135", "front_window.ui", "/"})
        EXPECT_TRUE(read_interface_definition(id).empty()) << id;
}

TEST(InterfaceDefinitions, EachDocumentOfTheSourceTreeIsInTheBundleAsItStands)
{
    // The documents lie beside their windows, each folder's in its ui/.
    const std::filesystem::path folder = std::filesystem::path(VELMORA_SOURCE_DIR) / "app";
    if (!std::filesystem::is_directory(folder))
        GTEST_SKIP() << "no interface definitions in " << folder;
    int documents = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".ui" || entry.path().parent_path().filename() != "ui")
            continue;
        ++documents;
        // Binary mode keeps the line ends as they are, since the comparison is byte for byte.
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        // The file name without its ending is the id, and the folder plays no part. Two documents
        // of the same name beside different windows would therefore claim the same entry.
        EXPECT_EQ(read_interface_definition(entry.path().stem().string()), text.str()) << entry.path();
    }
    // If no document matched, the loop would check nothing and the test would pass, hence the
    // count.
    EXPECT_GT(documents, 0) << "no interface definitions under " << folder;
}

}  // namespace
