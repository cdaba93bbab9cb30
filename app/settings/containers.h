// Encoder lists of the codec table. A container is one encoder: a small map
// of value objects under the fixed names "uuid", "minimum" and "maximum".
// An array owns a list of containers and takes the document keys of its
// elements ("<prefix>/encoders/encoder.<i>/<field>"), creating element i
// when i is the next free index.
//
// No lock: built, filled and read on the GUI thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "settings/values.h"

class ZTXMLContainer {
public:
    virtual ~ZTXMLContainer() = default;
    // A new container of the same kind with its default values.
    virtual std::shared_ptr<ZTXMLContainer> create() const = 0;
    // A copy of the map; the copy shares the value objects.
    std::map<std::string, std::shared_ptr<ZTXMLObject>> entries() const { return entries_; }
    // The object stored under exactly that name, or an empty pointer.
    std::shared_ptr<ZTXMLObject> get(const std::string& name) const;
    // from_string(text) on the entry of that name and true; false, nothing
    // changed, when there is none. Conversion errors pass out.
    bool set(const std::string& name, const std::string& text);

protected:
    std::map<std::string, std::shared_ptr<ZTXMLObject>> entries_;
};

// "uuid" plus "minimum" and "maximum" audio sample formats. The default
// identifier is the no-source id, its 32 characters as the bytes.
class ZTXMLAudioContainer : public ZTXMLContainer {
public:
    ZTXMLAudioContainer();
    ZTXMLAudioContainer(const std::string& uuid, const std::string& minimum, const std::string& maximum);
    std::shared_ptr<ZTXMLContainer> create() const override;
};

// "uuid" plus "minimum" and "maximum" video modes (default "0x0@0 Hz").
class ZTXMLVideoContainer : public ZTXMLContainer {
public:
    ZTXMLVideoContainer();
    // The mode texts are read with parse_resolution, which may throw.
    ZTXMLVideoContainer(const std::string& uuid, const std::string& minimum, const std::string& maximum);
    std::shared_ptr<ZTXMLContainer> create() const override;
};

class ZTXMLArrayObject : public ZTXMLObject {
public:
    ZTXMLArrayObject(std::shared_ptr<ZTXMLContainer> prototype, std::string prefix);

    // An array carries no value of its own.
    std::string to_string() const override { return {}; }
    const void* data() const override { return nullptr; }
    size_t size() const override { return 0; }
    void from_string(const std::string&) override {}

    // Routes "...<prefix>/encoders/encoder.<i>/<field>" to element i: true
    // when the field was set. Index i equal to the count appends a new
    // element first (it stays when the field is unknown); an index above the
    // count, negative or not below 1048576, an empty field or a key without
    // the pattern gives false. An index text without digits throws
    // std::invalid_argument, one beyond 32 bits std::out_of_range.
    virtual bool set_by_path(const std::string& key, const std::string& text);
    virtual void append(std::shared_ptr<ZTXMLContainer> container) { elements_.push_back(std::move(container)); }
    virtual std::vector<std::shared_ptr<ZTXMLContainer>> elements() const { return elements_; }
    virtual std::string prefix() const { return prefix_; }
    virtual std::string plural_name() const { return plural_; }
    virtual std::string singular_name() const { return singular_; }

private:
    std::shared_ptr<ZTXMLContainer> prototype_;
    std::vector<std::shared_ptr<ZTXMLContainer>> elements_;
    std::string prefix_;
    std::string plural_;
    std::string singular_;
};
