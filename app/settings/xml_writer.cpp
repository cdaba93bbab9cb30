/*
 * Turns a tree of settings nodes into XML text by way of a message queue. serialize walks the tree
 * and posts records to the channel's first queue, settings_tree_rebuild takes them off and grows a
 * libxml2 tree, and render_document dumps that tree for write_document to store. Saves share the
 * one queue, so render_document holds save_lock_ throughout and empties the queue before and after
 * its work.
 */
#include "settings/xml_writer.h"

#include <cstring>

#include "runtime/netmailbox.h"
#include "runtime/netqueue.h"
#include "runtime/nettlv.h"
#include "runtime/nettlv_channel.h"
#include "settings_channel.h"

namespace {

// The rebuild looks at the type only when a record has no value; below the root, a record with a
// value is taken as a field.
constexpr uint32_t record_open = 0xF0;
constexpr uint32_t record_close = 0xF2;
constexpr uint32_t record_field = 0;

netqueue* first_queue(settings_channel* channel)
{
    return channel && channel->queues[0] ? channel->queues[0]->queue : nullptr;
}

// The identifier of an element name: its first 32 bytes, zero-filled.
netxid name_id(const std::string& name)
{
    netxid id{};
    std::memcpy(id.raw, name.data(), std::min(name.size(), NETXID_SIZE));
    netxid_normalize(&id);
    return id;
}

int post(settings_channel* channel, const netxid& sender, uint32_t type, const std::string& value)
{
    // The end field counts towards the 2. Open and close records pass an empty value, and that
    // zero length is what sets them apart from fields.
    const nettlv_field fields[2] = {{nettlv_kind_bytes, value.size(), value.data()}, {nettlv_kind_end, 0, nullptr}};
    return nettlv_post(channel->queues[0], &sender, type, fields, 2) == 0 ? 0 : -1;
}

void clear_records()
{
    if (netqueue* queue = first_queue(settings_channel_get()))
        netqueue_clear(queue);
}

} // namespace

std::shared_ptr<ZTXMLManager> ZTXMLManager::instance()
{
    static std::shared_ptr<ZTXMLManager> manager(new ZTXMLManager);
    return manager;
}

// Depth first, and the name of node itself is not posted: a holder with element a containing field
// b = "1" gives open a, field b, close a. A failure leaves the records posted so far in the queue
// for the caller to clear.
int ZTXMLManager::serialize(const ZTXMLNode& node)
{
    for (const auto& child : node.children()) {
        if (auto* element = dynamic_cast<const ZTXMLNode*>(child.get())) {
            netxid id = name_id(element->name);
            settings_channel* channel = settings_channel_get();
            if (!channel || post(channel, id, record_open, {}) != 0)
                return -1;
            if (int r = serialize(*element); r != 0)
                return r;
            if (post(channel, id, record_close, {}) != 0)
                return -1;
        } else if (auto* field = dynamic_cast<const ZTXMLField*>(child.get())) {
            netxid id = name_id(field->name);
            // An overlong value fails the whole save instead of being stored cut short.
            if (field->value.size() > settings_value_max)
                return -1;
            // An empty value gets no element, so a later read leaves that key at its default.
            if (field->value.empty())
                continue;
            settings_channel* channel = settings_channel_get();
            if (!channel || post(channel, id, record_field, field->value) != 0)
                return -1;
        }
    }
    return 0;
}

// Gives 0 with text filled, 1 when the records yield no document, and -1 when the channel is
// missing or posting fails; text is empty unless the result is 0.
int ZTXMLManager::render_document(const ZTXMLNode& holder, std::string& text)
{
    text.clear();
    std::lock_guard<std::mutex> hold(save_lock_);
    settings_channel* channel = settings_channel_get();
    if (!channel)
        return -1;
    // Records of an earlier failed save must never reach this document.
    clear_records();
    if (int r = serialize(holder); r != 0) {
        clear_records();
        return r;
    }
    xmlChar* dumped = nullptr;
    int length = 0;
    if (xmlDocPtr document = xmlNewDoc(BAD_CAST "1.0")) {
        // The rebuild also returns 0 for an empty queue, so without the count check a document
        // with no root would be dumped and saved.
        if (netqueue_count(first_queue(channel)) != 0 && settings_tree_rebuild(document, channel) == 0)
            xmlDocDumpFormatMemoryEnc(document, &dumped, &length, "utf-8", 1);
        xmlFreeDoc(document);
    }
    clear_records();
    if (!dumped)
        return 1;
    text.assign(reinterpret_cast<const char*>(dumped), static_cast<size_t>(length));
    xmlFree(dumped);
    return 0;
}

int ZTXMLManager::write_document(IZTStorage& storage, const ZTPath& path, const ZTXMLNode& holder)
{
    std::string text;
    // The text is complete before storage is touched, so a failed render leaves the stored file
    // alone.
    if (int r = render_document(holder, text); r != 0)
        return r;
    return storage.write_text(path, text) == 0 ? 0 : -1;
}

// Consumes the queue. New nodes are linked into document as they are made, so the caller's
// xmlFreeDoc frees them, after a failure too.
int settings_tree_rebuild(xmlDocPtr document, settings_channel* channel)
{
    netqueue* queue = first_queue(channel);
    if (!queue || !document)
        return -1;
    xmlNodePtr current = nullptr;
    for (;;) {
        netqueue_entry entry{};
        uint64_t count = 1;
        // The entry is only peeked at here; its payload is used in place, and the message is
        // popped and freed once its node is built.
        if (netqueue_peek(queue, &entry, &count) != 1 || count == 0)
            return 0;
        auto body = static_cast<const uint8_t*>(entry.payload);
        bool failed = false;
        if (entry.length >= NETTLV_HEADER_SIZE && body[0] == nettlv_kind_bytes) {
            // Bytes 1 to 4 hold the length, highest byte first: 0, 0, 1, 2 give 258. The cap below
            // keeps a wrong length from reading past the payload.
            uint64_t length = (uint64_t{body[1]} << 24) | (uint64_t{body[2]} << 16) | (uint64_t{body[3]} << 8) | body[4];
            length = std::min(length, entry.length - NETTLV_HEADER_SIZE);
            auto name = BAD_CAST entry.sender.printable;
            // The first record becomes the root, whatever its type.
            if (!current) {
                current = xmlNewNode(nullptr, name);
                failed = !current;
                if (current)
                    xmlDocSetRootElement(document, current);
            } else if (length != 0) {
                std::string value(reinterpret_cast<const char*>(body + NETTLV_HEADER_SIZE),
                                  std::min<uint64_t>(length, settings_value_max));
                xmlNodePtr field = xmlNewChild(current, nullptr, name, nullptr);
                // xmlNewProp takes raw text; characters such as '&' are escaped when the document
                // is dumped.
                failed = !field || !xmlNewProp(field, BAD_CAST "value", BAD_CAST value.c_str());
            } else if (entry.type == record_open) {
                xmlNodePtr element = xmlNewChild(current, nullptr, name, nullptr);
                failed = !element;
                if (element)
                    current = element;
            } else if (entry.type == record_close && current->parent &&
                       current->parent->type == XML_ELEMENT_NODE) {
                // The root's parent is the document, not an element, so closing the root leaves
                // current on it.
                current = current->parent;
            }
        }
        if (failed) {
            // Drops the remaining records, which would otherwise be taken for the start of another
            // document.
            netqueue_clear(queue);
            return -1;
        }
        netqueue_msg* msg = netqueue_pop(queue);
        netqueue_msg_free(queue, &msg);
    }
}
