/*
 * Holds the encoders of the codec table as named value objects and routes document keys to them.
 * An array finds the element number and field name in a key, makes a new element from its
 * prototype when the number is the next free one, and leaves the conversion of the text to the
 * container's entry.
 */
#include "settings/containers.h"

#include "services/runtime_config.h"
#include "services/sample_format.h"

namespace {

// Elements an array may hold.
constexpr unsigned max_elements = 0x100000;

} // namespace

std::shared_ptr<ZTXMLObject> ZTXMLContainer::get(const std::string& name) const
{
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

bool ZTXMLContainer::set(const std::string& name, const std::string& text)
{
    // Looked up with find, since operator[] would add an empty pointer under an unknown name.
    auto it = entries_.find(name);
    if (it == entries_.end())
        return false;
    it->second->from_string(text);
    return true;
}

// The names entered here are the only ones that set accepts later, because it never adds an entry.
ZTXMLAudioContainer::ZTXMLAudioContainer()
{
    entries_[xml_words::uuid] = std::make_shared<ZTXMLUUIDObject>(no_source_id);
    entries_[xml_words::minimum] = std::make_shared<ZTXMLDimensionObject>();
    entries_[xml_words::maximum] = std::make_shared<ZTXMLDimensionObject>();
}

ZTXMLAudioContainer::ZTXMLAudioContainer(const std::string& uuid, const std::string& minimum,
                                         const std::string& maximum)
{
    entries_[xml_words::uuid] = std::make_shared<ZTXMLUUIDObject>(uuid);
    entries_[xml_words::minimum] = std::make_shared<ZTXMLDimensionObject>(parse_sample_format(minimum));
    entries_[xml_words::maximum] = std::make_shared<ZTXMLDimensionObject>(parse_sample_format(maximum));
}

std::shared_ptr<ZTXMLContainer> ZTXMLAudioContainer::create() const
{
    // Built anew rather than copied: a copy would share its value objects with the prototype, and
    // setting one element would change the others.
    return std::make_shared<ZTXMLAudioContainer>();
}

ZTXMLVideoContainer::ZTXMLVideoContainer()
{
    entries_[xml_words::uuid] = std::make_shared<ZTXMLUUIDObject>(no_source_id);
    entries_[xml_words::minimum] = std::make_shared<ZTXMLResolutionObject>();
    entries_[xml_words::maximum] = std::make_shared<ZTXMLResolutionObject>();
}

ZTXMLVideoContainer::ZTXMLVideoContainer(const std::string& uuid, const std::string& minimum,
                                         const std::string& maximum)
{
    entries_[xml_words::uuid] = std::make_shared<ZTXMLUUIDObject>(uuid);
    entries_[xml_words::minimum] = std::make_shared<ZTXMLResolutionObject>(parse_resolution(minimum));
    entries_[xml_words::maximum] = std::make_shared<ZTXMLResolutionObject>(parse_resolution(maximum));
}

std::shared_ptr<ZTXMLContainer> ZTXMLVideoContainer::create() const
{
    return std::make_shared<ZTXMLVideoContainer>();
}

ZTXMLArrayObject::ZTXMLArrayObject(std::shared_ptr<ZTXMLContainer> prototype, std::string prefix)
    : prototype_(std::move(prototype)), prefix_(std::move(prefix)), plural_(xml_words::encoders),
      singular_(xml_words::encoder)
{
}

bool ZTXMLArrayObject::set_by_path(const std::string& key, const std::string& text)
{
    // For the prefix "audio" this is "audio/encoders/encoder.", which may stand anywhere in the
    // key, so a document root before it does no harm.
    const std::string pattern = prefix_ + xml_words::slash + plural_ + xml_words::slash + singular_ + xml_words::dot;
    size_t at = key.find(pattern);
    if (!prototype_ || at == std::string::npos)
        return false;
    std::string rest = key.substr(at + pattern.size());
    // From "2/minimum" come index 2 and field "minimum"; "2" and "2/" name no field and are
    // refused.
    size_t slash = rest.find('/');
    if (slash == std::string::npos || slash + 1 == rest.size())
        return false;
    int index = std::stoi(rest.substr(0, slash));
    // As unsigned, -1 becomes 4294967295, so the upper bound below refuses negative numbers too.
    auto position = static_cast<unsigned>(index);
    // Elements are numbered from 0 without gaps: only the next free index
    // makes a new one, so a key never addresses an element that is not there.
    if (position >= max_elements || position > elements_.size())
        return false;
    // With two elements present, index 2 appends the third; index 3 was already refused above.
    if (position == elements_.size())
        elements_.push_back(prototype_->create());
    return elements_[position]->set(rest.substr(slash + 1), text);
}
