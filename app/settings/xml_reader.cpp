#include "settings/xml_reader.h"

#include <libxml/parser.h>

#include <glib.h>

#include <stdexcept>

#include "settings/containers.h"

namespace {

std::string cut(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

// The attribute's text, at most max bytes. Only text is taken: a reference
// to an entity the document declares itself gives nothing, so a document
// can never make the reader expand entities.
bool value_attribute(xmlNodePtr element, std::string& out)
{
    xmlAttrPtr attribute = xmlHasProp(element, BAD_CAST "value");
    if (!attribute || attribute->type != XML_ATTRIBUTE_NODE)
        return false;
    out.clear();
    for (xmlNodePtr part = attribute->children; part && out.size() < settings_pair_value_max; part = part->next)
        if (part->type == XML_TEXT_NODE && part->content)
            out.append(reinterpret_cast<const char*>(part->content));
    out = cut(std::move(out), settings_pair_value_max);
    return true;
}

void flatten_into(xmlNodePtr node, const std::string& prefix, std::vector<settings_document_pair>& pairs)
{
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        std::string name = reinterpret_cast<const char*>(node->name);
        std::string path = cut(prefix.empty() ? name : prefix + "/" + name, settings_key_max);
        if (node->children) {
            // Depth is bounded by the parser's own nesting limit.
            flatten_into(node->children, path, pairs);
            continue;
        }
        std::string value;
        if (value_attribute(node, value))
            pairs.push_back({path, std::move(value)});
    }
}

// Offers the pair to the key of that name, else to every array in key
// order. True when one took it.
bool apply_pair(const settings_document_pair& pair, const ZTXMLKeyMap& map)
{
    auto it = map.find(pair.key);
    if (it != map.end()) {
        it->second->from_string(pair.value);
        return true;
    }
    for (const auto& [key, object] : map)
        if (auto* array = dynamic_cast<ZTXMLArrayObject*>(object.get()); array && array->set_by_path(pair.key, pair.value))
            return true;
    return false;
}

} // namespace

std::vector<settings_document_pair> settings_tree_flatten(xmlNodePtr element, const std::string& prefix)
{
    std::vector<settings_document_pair> pairs;
    flatten_into(element, prefix, pairs);
    return pairs;
}

int read_settings_text(const std::string& text, const ZTXMLKeyMap& map)
{
    if (text.empty())
        return settings_read_missing;
    if (text.size() > settings_file_max)
        return settings_read_too_large;
    // Without recovery a damaged file gives no document at all, so no part
    // of it is ever taken for the whole; without XML_PARSE_HUGE the parser's
    // limits on depth and text size stay in force.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "utf-8", options);
    if (!document)
        return settings_read_damaged;
    std::vector<settings_document_pair> pairs;
    if (xmlNodePtr root = xmlDocGetRootElement(document))
        pairs = settings_tree_flatten(root, {});
    xmlFreeDoc(document);
    // One line per kind of trouble, however many entries a file holds.
    size_t unknown = 0, unreadable = 0;
    std::string first_unknown, first_unreadable;
    for (const auto& pair : pairs) {
        try {
            if (apply_pair(pair, map))
                continue;
            if (unknown++ == 0)
                first_unknown = pair.key;
        } catch (const std::exception&) {
            // A malformed number, mode or index: that key keeps its value.
            if (unreadable++ == 0)
                first_unreadable = pair.key;
        }
    }
    if (unknown)
        g_warning("settings: %zu unknown entries skipped, the first %s", unknown, first_unknown.c_str());
    if (unreadable)
        g_warning("settings: %zu unreadable values skipped, the first %s", unreadable, first_unreadable.c_str());
    return settings_read_ok;
}

int read_settings_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map)
{
    std::vector<uint8_t> bytes;
    int r = storage.read_bytes_within(path, settings_file_max, bytes);
    if (r == storage_read_too_large)
        return settings_read_too_large;
    if (r == storage_read_not_regular)
        return settings_read_damaged;
    if (r == storage_read_unreadable)
        return settings_read_unreadable;
    if (r != storage_read_ok)
        return settings_read_missing;
    // A save never leaves an empty file: one that is there was cut short
    // (a crash before the file system wrote its bytes) or made elsewhere.
    if (bytes.empty())
        return settings_read_damaged;
    return read_settings_text(std::string(bytes.begin(), bytes.end()), map);
}
