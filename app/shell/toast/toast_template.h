// Toast content: the record that says what one toast shows, and the
// composition that writes it into the XML document of its template type.
// Documents are libxml2 trees; the caller owns them (xmlFreeDoc). Every
// function here is pure over the document: no bus, no toolkit, any thread.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

namespace WinToastLib {

// Results in the platform's HRESULT form: 0 success, negative failure.
using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
// The image address does not fit its 260-byte buffer.
inline constexpr HRESULT E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// What one toast shows. Texts are UTF-8.
class WinToastTemplate {
public:
    // The eight template types: 0..3 carry an image, 4..7 are text only.
    enum WinToastTemplateType : std::int32_t {
        ImageAndText01 = 0,
        ImageAndText02 = 1,
        ImageAndText03 = 2,
        ImageAndText04 = 3,
        Text01 = 4,
        Text02 = 5,
        Text03 = 6,
        Text04 = 7,
    };
    enum AudioOption : std::int32_t { Default = 0, Silent = 1, Loop = 2 };
    enum Duration : std::int32_t { System = 0, Short = 1, Long = 2 };
    enum CropHint : std::int32_t { Square = 0, Circle = 1 };

    // A record of the given type with as many empty text lines as the type
    // has text elements (1, 2, 2, 3, 1, 2, 2, 3); an unknown type gets none.
    explicit WinToastTemplate(std::int32_t type = Text02);

    // Replaces line index; nothing when index is not below the number of
    // lines.
    void setTextField(const std::string& text, std::size_t index);
    void addAction(const std::string& label) { actionLabels.push_back(label); }

    // templateType below 4.
    bool hasImage() const { return templateType < ImageAndText01 + 4 && templateType >= 0; }
    // (has an image and a hero image path) or a circle crop.
    bool isGeneric() const { return (hasImage() && !heroImagePath.empty()) || cropHint == Circle; }

    bool replyBox = false;
    std::vector<std::string> textLines;   // the text lines, fixed in number by the type
    std::vector<std::string> actionLabels; // button labels, in order
    std::string imagePath;                 // image of image-carrying types (a file path)
    std::string heroImagePath;             // hero image (a file path)
    bool heroInline = false;               // hero image without hero placement
    std::string audioPath;                 // sound source
    std::string attributionText;           // attribution line
    std::string scenario = "Default";      // the toast element's scenario
    std::int64_t expirationMs = 0;         // ms from showing to expiry; 0 or less: none
    std::int32_t audioOption = Default;
    std::int32_t templateType = Text02;
    std::int32_t duration = System;
    std::int32_t cropHint = Square;
};

// The template document of a type: <toast><visual><binding template="...">
// with its "image" (types 0..3) and numbered "text" elements. Null for an
// unknown type. The caller frees it.
xmlDocPtr getTemplateContent(std::int32_t type);

// Writes the record into doc (a document of getTemplateContent). S_OK, or
// the failure of the first step that failed: E_INVALIDARG for a missing
// element or an image path that is not absolute, E_INSUFFICIENT_BUFFER for
// an image address of 260 bytes or more, E_OUTOFMEMORY when libxml2 could
// not allocate. Texts are stored as text, never parsed: any UTF-8 keeps the
// document well-formed; bytes that are not UTF-8 are replaced by U+FFFD.
HRESULT composeToastXml(xmlDocPtr doc, const WinToastTemplate& toast);

// The composition steps; each returns S_OK or the failure named above.
HRESULT markToastGeneric(xmlDocPtr doc);
HRESULT fillTextLine(xmlDocPtr doc, const std::string& text, std::size_t index);
HRESULT addAttribution(xmlDocPtr doc, const std::string& text);
HRESULT addActionButton(xmlDocPtr doc, const std::string& label, const std::string& arguments);
HRESULT addAudio(xmlDocPtr doc, const std::string& path, std::int32_t option);
HRESULT setDuration(xmlDocPtr doc, const std::string& value);
HRESULT addReplyBox(xmlDocPtr doc);
HRESULT setScenario(xmlDocPtr doc, const std::string& value);
HRESULT setImage(xmlDocPtr doc, const std::string& path, bool generic, bool circle);
HRESULT addHeroImage(xmlDocPtr doc, const std::string& path, bool isInline);

namespace Util {
// Appends text as a text node to node (on an attribute: sets its value).
HRESULT appendTextNode(const std::string& text, xmlNodePtr node, xmlDocPtr doc);
// Adds the attribute name with an empty value to element.
HRESULT addEmptyAttribute(xmlDocPtr doc, const std::string& name, xmlNodePtr element);
// Appends an element named name, with the given empty attributes, to the
// first element named parentTag.
HRESULT appendElement(xmlDocPtr doc, const std::string& parentTag, const std::string& name,
                      const std::vector<std::string>& attributeNames);
// The index-th element named name in document order; null when there is none.
xmlNodePtr elementAt(xmlDocPtr doc, const std::string& name, std::size_t index = 0);
}  // namespace Util

}  // namespace WinToastLib
