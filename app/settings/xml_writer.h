// The settings tree and the document writer. A save builds a small tree of
// nodes and fields, and `ZTXMLManager::write_document` turns it into a
// formatted UTF-8 XML document: it posts one record per element and field to
// the settings channel's first queue, rebuilds the element tree from the
// queue with libxml2, prints it and hands the text to the storage. Every
// field becomes an empty element with the single attribute "value"; a field
// with an empty value is left out.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/storage.h"

struct settings_channel;

// The longest value a field may carry, in bytes.
inline constexpr size_t settings_value_max = 4096;

class ZTXMLSubject {
public:
    virtual ~ZTXMLSubject() = default;
};

class ZTXMLField : public ZTXMLSubject {
public:
    ZTXMLField() = default;
    ZTXMLField(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
    std::string name;
    std::string value; // written as the attribute "value"
};

class ZTXMLNode : public ZTXMLSubject {
public:
    ZTXMLNode() : name("node") {}
    explicit ZTXMLNode(std::string name) : name(std::move(name)) {}
    int add_child(std::shared_ptr<ZTXMLSubject> child)
    {
        children_.push_back(std::move(child));
        return 0;
    }
    std::vector<std::shared_ptr<ZTXMLSubject>> children() const { return children_; }
    std::string name;

private:
    std::vector<std::shared_ptr<ZTXMLSubject>> children_;
};

class ZTXMLManager : public std::enable_shared_from_this<ZTXMLManager> {
public:
    static std::shared_ptr<ZTXMLManager> instance();
    virtual ~ZTXMLManager() = default;

    // Writes the document of holder (a node whose own name is not written;
    // its one child is the root element) to path.
    //   0  the document was written
    //   1  no document came about (no records, or libxml2 failed); file untouched
    //  -1  the channel is closed, a value is longer than 4096 bytes, a post
    //      failed (file untouched), or the storage could not write the file
    //      (the old file stays)
    // The first queue is empty afterwards, whatever the result.
    int write_document(IZTStorage& storage, const ZTPath& path, const ZTXMLNode& holder);

    // The document write_document would write, into text: 0, or 1 and -1
    // as there (text empty).
    int render_document(const ZTXMLNode& holder, std::string& text);

    // Posts the records of the node's descendants to the first queue: 0, or
    // -1 (records already posted stay; write_document clears them).
    int serialize(const ZTXMLNode& node);

private:
    ZTXMLManager() = default;
    std::mutex save_lock_; // one save at a time: the queue is one FIFO
};

// Turns the records on the channel's first queue into the elements of
// document, taking each off the queue. 0; -1 when an element or attribute
// cannot be made (the queue is emptied).
int settings_tree_rebuild(xmlDocPtr document, settings_channel* channel);
