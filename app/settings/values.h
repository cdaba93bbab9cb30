// Typed settings values and their text forms. The settings documents carry
// nothing but text: every value is written with `to_string` and read back
// with `from_string`. The choice kinds repair a word outside their list by
// falling back to a fixed word, so a damaged or hand-edited file never puts
// an unlisted choice into the running system.
//
// Errors: `ZTXMLNumberObject` and `ZTXMLResolutionObject` raise
// std::invalid_argument or std::out_of_range on text they cannot convert and
// keep their old value; every other kind accepts any text.
//
// No lock: values live on the GUI thread. The text behind `data()` of the
// identifier, sample-format and video-mode kinds is one buffer per kind,
// valid until the next `data()` call on the same kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_bitrate_policy.h"
#include "runtime/netmedia.h"
#include "services/media_records.h"

// The settings vocabulary, spelled in one place.
namespace xml_words {
inline const std::string low = "low";
inline const std::string classic = "classic";
inline const std::string medium = "medium";
inline const std::string high = "high";
inline const std::string super = "super";
inline const std::string maximum_profile = "maximum";
inline const std::string automatic = "automatic";
inline const std::string adaptive = "adaptive";
inline const std::string constant = "constant";
inline const std::string delay_0 = "0";
inline const std::string delay_250 = "250";
inline const std::string delay_500 = "500";
inline const std::string delay_1000 = "1000";
inline const std::string delay_1500 = "1500";
inline const std::string delay_2000 = "2000";
inline const std::string delay_2500 = "2500";
inline const std::string delay_3000 = "3000";
inline const std::string uuid = "uuid";
inline const std::string audio = "audio";
inline const std::string video = "video";
inline const std::string minimum = "minimum";
inline const std::string maximum = "maximum";
inline const std::string encoders = "encoders";
inline const std::string encoder = "encoder";
inline const std::string slash = "/";
inline const std::string dot = ".";
} // namespace xml_words

class ZTXMLObject {
public:
    virtual ~ZTXMLObject() = default;
    virtual std::string to_string() const = 0;
    virtual const void* data() const = 0;
    virtual size_t size() const = 0;
    virtual void from_string(const std::string& text) = 0;
};

class ZTXMLBooleanObject : public ZTXMLObject {
public:
    explicit ZTXMLBooleanObject(bool value = false) : value_(value ? 1 : 0) {}
    std::string to_string() const override; // "YES" or "NO"
    const void* data() const override { return &value_; }
    size_t size() const override { return 1; }
    void from_string(const std::string& text) override; // true only for exactly "YES"
    bool value() const { return value_ != 0; }

private:
    uint8_t value_;
};

class ZTXMLNumberObject : public ZTXMLObject {
public:
    explicit ZTXMLNumberObject(int64_t value = 0) : value_(value) {}
    std::string to_string() const override;
    const void* data() const override { return &value_; }
    size_t size() const override { return sizeof value_; }
    // std::stoll in base 10; throws (value unchanged) on no digits or overflow.
    void from_string(const std::string& text) override;
    int64_t value() const { return value_; }

private:
    int64_t value_;
};

class ZTXMLStringObject : public ZTXMLObject {
public:
    explicit ZTXMLStringObject(std::string text = {}) : text_(std::move(text)) {}
    std::string to_string() const override { return text_; }
    const void* data() const override { return text_.data(); }
    size_t size() const override { return text_.size(); }
    void from_string(const std::string& text) override { text_ = text; }

protected:
    std::string text_;
};

// A word from a fixed list; any other text stores the fallback word.
class ZTXMLChoiceObject : public ZTXMLObject {
public:
    std::string to_string() const override { return text_; }
    const void* data() const override { return text_.data(); }
    size_t size() const override { return text_.size(); }
    void from_string(const std::string& text) override;

protected:
    ZTXMLChoiceObject(const std::vector<std::string>& words, const std::string& fallback)
        : words_(&words), fallback_(&fallback)
    {
    }

private:
    const std::vector<std::string>* words_;
    const std::string* fallback_;
    std::string text_;
};

// Encoder quality; fallback "low".
class ZTXMLResolutionProfileObject : public ZTXMLChoiceObject {
public:
    explicit ZTXMLResolutionProfileObject(const std::string& text = xml_words::automatic);
};

// Bit-rate policy; fallback "adaptive".
class ZTXMLBitratePolicyObject : public ZTXMLChoiceObject {
public:
    explicit ZTXMLBitratePolicyObject(const std::string& text = xml_words::adaptive);
};

// Playback delay in milliseconds; fallback "3000".
class ZTXMLPlaybackObject : public ZTXMLChoiceObject {
public:
    explicit ZTXMLPlaybackObject(const std::string& text = xml_words::delay_500);
};

// 32 raw bytes; text form 64 upper-case hexadecimal digits.
class ZTXMLUUIDObject : public ZTXMLObject {
public:
    ZTXMLUUIDObject() : raw_{} {}
    explicit ZTXMLUUIDObject(const ZTRawName& raw) : raw_(raw) {}
    // Reads the text with the hexadecimal rule of `from_string`.
    explicit ZTXMLUUIDObject(const std::string& text) : raw_{} { from_string(text); }
    std::string to_string() const override;
    const void* data() const override;
    size_t size() const override { return 64; }
    // The first 64 characters, two per byte from the front; a character
    // that is not a hexadecimal digit counts as 0; an odd count leaves the
    // last digit in the low half of its byte.
    void from_string(const std::string& text) override;
    const ZTRawName& raw() const { return raw_; }

private:
    ZTRawName raw_;
};

// An audio sample format; text form of services/sample_format.h.
class ZTXMLDimensionObject : public ZTXMLObject {
public:
    explicit ZTXMLDimensionObject(const netaudio_format& format = {}) : format_(format) {}
    std::string to_string() const override;
    const void* data() const override;
    size_t size() const override { return to_string().size(); }
    // An unreadable text gives the all-zero format.
    void from_string(const std::string& text) override;
    const netaudio_format& format() const { return format_; }

private:
    netaudio_format format_;
};

// A video mode; text form "1920x1080@60 Hz".
class ZTXMLResolutionObject : public ZTXMLObject {
public:
    explicit ZTXMLResolutionObject(const netvideo_mode& mode = {}) : mode_(mode) {}
    std::string to_string() const override;
    const void* data() const override;
    size_t size() const override { return to_string().size(); }
    // `parse_resolution`; throws (mode unchanged) as it does.
    void from_string(const std::string& text) override;
    const netvideo_mode& mode() const { return mode_; }

private:
    netvideo_mode mode_;
};

// A byte vector (the avatar); text form standard Base64.
class ZTXMLDataObject : public ZTXMLObject {
public:
    explicit ZTXMLDataObject(std::vector<uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
    std::string to_string() const override; // "" when empty or when encoding fails
    const void* data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
    size_t size() const override { return bytes_.size(); }
    // "" leaves the bytes; any other text is decoded leniently and replaces them.
    void from_string(const std::string& text) override;
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// The video mode of "WxH@R Hz": all four fields non-zero and below
// 0xFFFFFFFF, else the zero mode. Throws std::invalid_argument when a part it
// converts does not begin with a number, std::out_of_range when it does not
// fit 32 bits.
netvideo_mode parse_resolution(const std::string& text);

// "%ux%u" of width and height, with "@%u Hz" when with_rate (numerator over
// denominator, truncated; a zero denominator counts as 1). At most 31
// characters.
std::string format_resolution(const netvideo_mode& mode, bool with_rate);

// The rows of the settings window's lists.
std::vector<std::string> resolution_profile_names();
std::vector<std::string> bitrate_policy_names();
// The policy a settings word stands for (an unknown word is adaptive, the
// setting's fallback), and the word of a policy: the one conversion between
// the settings file and the engine's records.
engine_bitrate_policy_e bitrate_policy_of(const std::string& word);
const std::string& bitrate_policy_word(engine_bitrate_policy_e policy);
std::vector<std::string> playback_delay_names();

// Position of the word equal to text; the last position when none is.
size_t bitrate_policy_index(const std::string& text);
size_t playback_delay_index(const std::string& text);
