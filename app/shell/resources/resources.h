// The program's own texts, pictures and interface definitions, compiled
// into the program file as GResource bundles.
//
// Texts: the bundle "html", entries at "/net/velmora/html/<name>.txt",
// registered by the program entry and released at its end.
// Pictures: "/net/velmora/png/<id>.png"; the program's icon:
// "/net/velmora/icons/<size>x<size>/apps/net.velmorax.png" (GTK's icon
// theme finds it by name once "/net/velmora/icons" is added as a resource
// path); interface definitions: "/net/velmora/ui/<top-level id>.ui"; all
// of them in a second bundle registered on first use.
//
// Thread: any; GLib's resource look-up is thread-safe.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <span>
#include <vector>

extern "C" {
// The text bundle once registered, else null.
GResource* html_get_resource(void);
// Registers the text bundle; registering a registered bundle does nothing.
void html_register_resource(void);
// Releases the text bundle; releasing twice is harmless.
void html_unregister_resource(void);
}

// The bytes of the entry at path as text; empty for a null bundle or an
// entry that does not exist.
std::string read_resource_text(GResource* resource, const std::string& path);

// The PNG file of picture id (its low 16 bits); empty when there is none.
std::vector<uint8_t> load_png_resource(uint32_t id);

// The builder document whose top-level object is top_level_id; empty when
// there is none.
std::string read_interface_definition(const std::string& top_level_id);

// The program's icon drawn at size x size pixels, as a PNG file; empty for a
// size not among icon_resource_sizes().
std::vector<uint8_t> load_icon_resource(int size);

// The sizes the icon is drawn at, smallest first.
std::span<const int> icon_resource_sizes();
