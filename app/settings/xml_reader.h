// The settings document reader: loads an XML settings document into a key
// map of value objects that the caller filled with defaults. The document is
// parsed with libxml2 in recovery mode and flattened into (key path, value)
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

// Reads the document at path into map.
//   -1  the file is missing, unreadable or empty: nothing applied
//    0  otherwise, also for text that is not XML or has no leaves
// A pair that no key and no array takes, and a value its object cannot
// convert, are skipped and logged: that key keeps its value and the read
// goes on. Nothing is thrown.
int read_settings_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map);

// The same over document text already read ("" gives -1).
int read_settings_text(const std::string& text, const ZTXMLKeyMap& map);
