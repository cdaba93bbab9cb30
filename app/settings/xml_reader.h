// The settings document reader: loads an XML settings document into a key
// map of value objects that the caller filled with defaults. The document is
// parsed with libxml2, whole or not at all, and flattened into (key path, value)
// pairs, the key path being the element names from the root down to a leaf
// joined by "/"; each value goes to the object under its key, or, for the
// numbered elements of an encoder list, to the array that owns the list.
// Keys the document does not mention keep their defaults.
#pragma once

#include <libxml/tree.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/storage.h"
#include "settings/values.h"

using ZTXMLKeyMap = std::map<std::string, std::shared_ptr<ZTXMLObject>>;

// Longest key path and value a pair keeps; longer ones are cut.
inline constexpr size_t settings_key_max = 255;
inline constexpr size_t settings_pair_value_max = 4096;

struct settings_document_pair {
    std::string key;   // element names from the root, joined by "/"
    std::string value; // the leaf's "value" attribute
};

// The pairs of element, its following siblings and all their descendants, in
// document order. A leaf is an element without child nodes that carries the
// attribute "value"; prefix is the key path of their parent ("" for the
// root).
std::vector<settings_document_pair> settings_tree_flatten(xmlNodePtr element, const std::string& prefix);

// The largest settings document read, far beyond any the program writes: a
// larger file is refused before it is read.
inline constexpr size_t settings_file_max = 4u << 20;

// Results of a document read.
inline constexpr int settings_read_ok = 0;
// The file is missing: nothing applied.
inline constexpr int settings_read_missing = -1;
// The text is not a well-formed XML document (cut short, not XML, bytes
// that are not UTF-8, beyond libxml2's limits), the file is empty (no save
// leaves one), or the name is not a regular file (a FIFO, a folder, a
// link): nothing applied.
inline constexpr int settings_read_damaged = -2;
// The file holds more than settings_file_max bytes: not read, nothing
// applied.
inline constexpr int settings_read_too_large = -3;
// The file exists but cannot be read (no permission, an I/O error):
// nothing applied.
inline constexpr int settings_read_unreadable = -4;

// Reads the document at path into map: one of the results above; ok also
// for a well-formed document without leaves or with another root. A pair
// that no key and no array takes, and a value its object cannot convert,
// are skipped and logged: that key keeps its value and the read goes on.
// Nothing is thrown.
int read_settings_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map);

// The same over document text already read ("" gives missing).
int read_settings_text(const std::string& text, const ZTXMLKeyMap& map);
