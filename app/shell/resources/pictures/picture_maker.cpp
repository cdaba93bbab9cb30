// picture_maker: draws the program's pictures and icon at build time and
// writes the bundle description that glib-compile-resources compiles.
//
//   picture_maker <output folder> <bundle description> [interface definitions...]
//
// Pictures go to <output folder>/png/<id>.png and the icon to
// <output folder>/icons/<size>x<size>/apps/<icon name>.png. The description
// names them relative to the output folder (glib-compile-resources'
// --sourcedir) and the interface definitions by their own paths; all lie
// under "/net/velmora": "png/<id>.png", "icons/...", "ui/<file name>".
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "motifs.h"
#include "picture_table.h"

namespace fs = std::filesystem;

namespace {

// Draws on a fresh, transparent surface and saves it. The pointer what reaches draw untyped, so
// the caller must pair it with a function expecting that type. Surface and context are released on
// success and failure alike.
bool write_png(const fs::path& file, int width, int height, void (*draw)(cairo_t*, const void*),
               const void* what)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    draw(cr, what);
    // Cairo keeps the first error in the context, so one check covers the whole drawing, a failed
    // surface included. It must be read before the context is destroyed.
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    const cairo_status_t written =
        drawn == CAIRO_STATUS_SUCCESS ? cairo_surface_write_to_png(surface, file.c_str()) : drawn;
    cairo_surface_destroy(surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "picture_maker: %s: %s\n", file.c_str(), cairo_status_to_string(written));
        return false;
    }
    return true;
}

// Works in one pass over the input, so ampersands it inserts are not escaped again.
std::string xml_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    // The exit code is 2 for wrong usage, 1 for a failed write and 0 on success.
    if (argc < 3) {
        std::fprintf(stderr, "usage: picture_maker <output folder> <bundle description> [definitions...]\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::error_code error;
    // An existing folder is no error. If it cannot be made, the first write into it fails and ends
    // the run.
    fs::create_directories(out / "png", error);

    // Gathers the entries while drawing; the description is opened only once every image is
    // written, so a failed drawing leaves it as it was.
    std::string entries;
    for (const auto& picture : pictures::kPictures) {
        const std::string name = "png/" + std::to_string(picture.id) + ".png";
        // Captures nothing, as it must to convert to a plain function pointer; the picture travels
        // through what.
        const auto draw = [](cairo_t* cr, const void* what) {
            pictures::draw_picture(cr, *static_cast<const pictures::Picture*>(what));
        };
        if (!write_png(out / name, picture.width, picture.height, draw, &picture))
            return 1;
        entries += "    <file>" + name + "</file>\n";
    }
    for (int size : pictures::kIconSizes) {
        const std::string folder = "icons/" + std::to_string(size) + "x" + std::to_string(size) + "/apps";
        fs::create_directories(out / folder, error);
        const std::string name = folder + "/" + pictures::kIconName + ".png";
        const auto draw = [](cairo_t* cr, const void* what) {
            pictures::draw_icon(cr, *static_cast<const int*>(what));
        };
        if (!write_png(out / name, size, size, draw, &size))
            return 1;
        entries += "    <file>" + name + "</file>\n";
    }
    for (int i = 3; i < argc; ++i) {
        const fs::path definition = fs::absolute(argv[i]);
        // The alias keeps the build machine's path out of the bundle: /src/main.ui is stored as
        // ui/main.ui. File names must differ, since folders are dropped.
        entries += "    <file alias=\"ui/" + xml_escaped(definition.filename().string()) + "\">" +
                   xml_escaped(definition.string()) + "</file>\n";
    }

    std::ofstream description(argv[2], std::ios::trunc);
    description << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<gresources>\n"
                   "  <gresource prefix=\"/net/velmora\">\n"
                << entries
                << "  </gresource>\n"
                   "</gresources>\n";
    // Closing flushes the buffer, so the test below also catches errors that appear only on the
    // final write.
    description.close();
    if (!description) {
        std::fprintf(stderr, "picture_maker: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
