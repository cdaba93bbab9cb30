// Toast content on libxml2 trees. Names and values go in through
// xmlNewDocText and xmlSetProp, which store them as text: the serialiser
// escapes them, so no text can add markup of its own.
#include "toast/toast_template.h"

#include "toast/wintoast.h"

#include <glib.h>
#include <libxml/parser.h>

#include <iterator>

namespace WinToastLib {

namespace {

// One row says what getTemplateContent builds for a type: the binding's template name, whether an
// image element comes first, and how many text elements follow. The WinToastTemplate constructor
// reads the same row, so the record's lines and the document's text elements agree in number.
struct TemplateShape {
    const char* name;
    bool image;
    int lines;
};

// The position in this table is the type number, so rows must keep the order of
// WinToastTemplateType, with the image types first because hasImage() tests for a type below 4.
// Type 5, for example, is "ToastText02": no image, two lines.
constexpr TemplateShape kShapes[] = {
    {"ToastImageAndText01", true, 1}, {"ToastImageAndText02", true, 2}, {"ToastImageAndText03", true, 2},
    {"ToastImageAndText04", true, 3}, {"ToastText01", false, 1},        {"ToastText02", false, 2},
    {"ToastText03", false, 2},        {"ToastText04", false, 3},
};

const TemplateShape* shapeOf(std::int32_t type)
{
    // The type is a plain signed integer that may hold anything, so both ends are checked before
    // it is used as an index. With eight rows, 7 is the last type accepted; -1 and 8 give null.
    if (type < 0 || type >= static_cast<std::int32_t>(std::size(kShapes)))
        return nullptr;
    return &kShapes[type];
}

// libxml2 takes unsigned characters; only the pointer type changes here. The string must be
// NUL-terminated and outlive the call it is passed to, which a temporary's c_str() does until the
// end of the full expression.
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// True for a code point XML 1.0 lets a document hold.
bool xmlAllows(gunichar c)
{
    // Tab, line feed and carriage return are the only characters below U+0020 that XML 1.0
    // accepts.
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r';
    // Surrogate halves are not characters on their own, and XML excludes them.
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// text as valid UTF-8 holding only characters XML allows: anything else
// (broken sequences, NUL and other control characters) becomes U+FFFD.
std::string xmlSafe(const std::string& text)
{
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    // A first estimate only: a replaced byte grows to the three bytes of U+FFFD, so the result can
    // be longer than the input.
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        // The remaining length keeps the decoder inside the string. It answers -1 for an invalid
        // sequence and -2 for one cut off by the end of the text.
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += kReplacement;
            // Stepping a single byte lets decoding resume at the next good character. "A", 0xC3,
            // "B" becomes "A", U+FFFD, "B"; a three-byte character cut after two bytes becomes two
            // replacements.
            ++p;
            continue;
        }
        const char* next = c == 0 ? p + 1 : g_utf8_next_char(p);
        if (xmlAllows(c))
            out.append(p, next);
        else
            out += kReplacement;
        p = next;
    }
    return out;
}

// Sets or overwrites one attribute, so repeating a call never leaves two of the same name. The
// value passes through xmlSafe first; a NUL inside it would otherwise end the C string early.
HRESULT setAttribute(xmlNodePtr element, const char* name, const std::string& value)
{
    // Callers pass the result of elementAt straight in, so a missing element turns into
    // E_INVALIDARG here.
    if (!element)
        return E_INVALIDARG;
    return xmlSetProp(element, X(name), X(xmlSafe(value).c_str())) ? S_OK : E_OUTOFMEMORY;
}

// Walks node and its following siblings, visiting each element before its children, which yields
// document order. The pointers collected still belong to the tree.
void collect(xmlNodePtr node, const xmlChar* name, std::vector<xmlNodePtr>* out)
{
    for (xmlNodePtr n = node; n; n = n->next) {
        // libxml2 gives its text nodes the name "text", so without this test the content of a line
        // would be counted as another "text" element.
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrEqual(n->name, name))
            out->push_back(n);
        collect(n->children, name, out);
    }
}

std::vector<xmlNodePtr> elementsNamed(xmlDocPtr doc, const char* name)
{
    std::vector<xmlNodePtr> out;
    if (doc)
        collect(doc->children, X(name), &out);
    return out;
}

}  // namespace

WinToastTemplate::WinToastTemplate(std::int32_t type) : templateType(type)
{
    // An unknown type keeps its number in templateType but gets no lines; getTemplateContent later
    // returns null for it.
    if (const TemplateShape* shape = shapeOf(type))
        textLines.assign(static_cast<std::size_t>(shape->lines), std::string());
}

void WinToastTemplate::setTextField(const std::string& text, std::size_t index)
{
    // Lines are never added here, because a line without a matching text element would make
    // fillTextLine fail.
    if (index < textLines.size())
        textLines[index] = text;
}

// Builds the tree from the type's row. Each node is attached to the document as it is made, so one
// xmlFreeDoc releases everything.
xmlDocPtr getTemplateContent(std::int32_t type)
{
    const TemplateShape* shape = shapeOf(type);
    if (!shape)
        return nullptr;
    xmlDocPtr doc = xmlNewDoc(X("1.0"));
    xmlNodePtr toast = xmlNewDocNode(doc, nullptr, X("toast"), nullptr);
    // The new node is not linked into the document until this call; lookups start at doc->children
    // and would not find it.
    xmlDocSetRootElement(doc, toast);
    xmlNodePtr visual = xmlNewChild(toast, nullptr, X("visual"), nullptr);
    xmlNodePtr binding = xmlNewChild(visual, nullptr, X("binding"), nullptr);
    xmlSetProp(binding, X("template"), X(shape->name));
    if (shape->image) {
        xmlNodePtr image = xmlNewChild(binding, nullptr, X("image"), nullptr);
        xmlSetProp(image, X("id"), X("1"));
        // The empty source is a placeholder: setImage overwrites it, and a reader can tell from it
        // that no image was given.
        xmlSetProp(image, X("src"), X(""));
    }
    for (int i = 1; i <= shape->lines; ++i) {
        xmlNodePtr text = xmlNewChild(binding, nullptr, X("text"), nullptr);
        xmlSetProp(text, X("id"), X(std::to_string(i).c_str()));
    }
    return doc;
}

namespace Util {

// Each call searches the whole document again, so an index can shift once an element of that name
// is inserted before it. Callers can loop with a rising index until null comes back.
xmlNodePtr elementAt(xmlDocPtr doc, const std::string& name, std::size_t index)
{
    const auto all = elementsNamed(doc, name.c_str());
    return index < all.size() ? all[index] : nullptr;
}

HRESULT appendTextNode(const std::string& text, xmlNodePtr node, xmlDocPtr doc)
{
    if (!node)
        return E_INVALIDARG;
    // Attributes arrive as xmlAttrPtr cast to xmlNodePtr; libxml2 lays out both structures with
    // the same leading fields, so the type can be read either way.
    if (node->type == XML_ATTRIBUTE_NODE) {
        // An attribute's value is its text; append keeps what it had.
        xmlChar* old = xmlNodeGetContent(node);
        std::string value = old ? reinterpret_cast<const char*>(old) : "";
        xmlFree(old);
        value += xmlSafe(text);
        // The old text is already in value, so it must be cleared first: "a" plus "b" would
        // otherwise read "aab". The new value goes in as a text node because xmlNodeSetContent
        // expects content that is already escaped.
        xmlNodeSetContent(node, nullptr);
        xmlNodePtr t = xmlNewDocText(doc, X(value.c_str()));
        return t && xmlAddChild(node, t) ? S_OK : E_OUTOFMEMORY;
    }
    xmlNodePtr t = xmlNewDocText(doc, X(xmlSafe(text).c_str()));
    if (!t)
        return E_OUTOFMEMORY;
    // If the element already ends in text, libxml2 merges the new node into it and frees it, so t
    // must not be used after success. On failure it still belongs to this function.
    if (!xmlAddChild(node, t)) {
        xmlFreeNode(t);
        return E_FAIL;
    }
    return S_OK;
}

// The document is not needed, since xmlSetProp works from the element. An attribute that already
// exists is reset to empty.
HRESULT addEmptyAttribute(xmlDocPtr, const std::string& name, xmlNodePtr element)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return E_INVALIDARG;
    return xmlSetProp(element, X(name.c_str()), X("")) ? S_OK : E_OUTOFMEMORY;
}

HRESULT appendElement(xmlDocPtr doc, const std::string& parentTag, const std::string& name,
                      const std::vector<std::string>& attributeNames)
{
    xmlNodePtr parent = elementAt(doc, parentTag);
    // Without a parent nothing is created, so a failure here leaves the document unchanged.
    if (!parent)
        return E_INVALIDARG;
    xmlNodePtr element = xmlNewChild(parent, nullptr, X(name.c_str()), nullptr);
    if (!element)
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (const std::string& attribute : attributeNames)
        hr = addEmptyAttribute(doc, attribute, element);
    return hr;
}

}  // namespace Util

// Overwrites the name getTemplateContent gave the binding, such as "ToastImageAndText01".
HRESULT markToastGeneric(xmlDocPtr doc)
{
    return setAttribute(Util::elementAt(doc, "binding"), "template", "ToastGeneric");
}

// Text is appended, so filling the same line twice joins both texts. An index past the last text
// element gives E_INVALIDARG.
HRESULT fillTextLine(xmlDocPtr doc, const std::string& text, std::size_t index)
{
    return Util::appendTextNode(text, Util::elementAt(doc, "text", index), doc);
}

HRESULT addAttribution(xmlDocPtr doc, const std::string& text)
{
    // The template's own text elements have no placement, so this empty attribute is the mark by
    // which the loop below finds the new element. In a type with two lines it is found at index 2.
    Util::appendElement(doc, "binding", "text", {"placement"});
    const auto texts = elementsNamed(doc, "text");
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        xmlAttrPtr placement = xmlHasProp(texts[i], X("placement"));
        if (!placement)
            continue;
        hr = Util::appendTextNode("attribution", reinterpret_cast<xmlNodePtr>(placement), doc);
        if (SUCCEEDED(hr))
            hr = fillTextLine(doc, text, i);
        // The first element with a placement ends the search, so this step suits one call per
        // document.
        break;
    }
    return hr;
}

HRESULT addActionButton(xmlDocPtr doc, const std::string& label, const std::string& arguments)
{
    xmlNodePtr actions = Util::elementAt(doc, "actions");
    // The first button creates the shared actions element and marks the toast; later buttons only
    // add to it.
    if (!actions) {
        xmlNodePtr toast = Util::elementAt(doc, "toast");
        HRESULT hr = setAttribute(toast, "template", "ToastGeneric");
        // composeToastXml sets an explicit duration after the buttons, and that value replaces
        // this one.
        if (SUCCEEDED(hr))
            hr = setAttribute(toast, "duration", "long");
        if (FAILED(hr))
            return hr;
        actions = xmlNewChild(toast, nullptr, X("actions"), nullptr);
        if (!actions)
            return E_OUTOFMEMORY;
    }
    xmlNodePtr action = xmlNewChild(actions, nullptr, X("action"), nullptr);
    if (!action)
        return E_OUTOFMEMORY;
    HRESULT hr = setAttribute(action, "content", label);
    return SUCCEEDED(hr) ? setAttribute(action, "arguments", arguments) : hr;
}

HRESULT addAudio(xmlDocPtr doc, const std::string& path, std::int32_t option)
{
    std::vector<std::string> names;
    if (!path.empty())
        names.push_back("src");
    if (option == WinToastTemplate::Loop)
        names.push_back("loop");
    else if (option == WinToastTemplate::Silent)
        names.push_back("silent");
    Util::appendElement(doc, "toast", "audio", names);
    // The template has no audio element, so the first one found is the one just appended.
    xmlNodePtr audio = Util::elementAt(doc, "audio");
    if (!audio)
        return E_INVALIDARG;
    if (!path.empty()) {
        const HRESULT hr = setAttribute(audio, "src", path);
        if (FAILED(hr))
            return hr;
    }
    if (option == WinToastTemplate::Silent)
        return setAttribute(audio, "silent", "true");
    if (option == WinToastTemplate::Loop)
        return setAttribute(audio, "loop", "true");
    return S_OK;
}

// Replaces any duration already present, including the "long" written by addActionButton.
HRESULT setDuration(xmlDocPtr doc, const std::string& value)
{
    return setAttribute(Util::elementAt(doc, "toast"), "duration", value);
}

HRESULT setScenario(xmlDocPtr doc, const std::string& value)
{
    return setAttribute(Util::elementAt(doc, "toast"), "scenario", value);
}

HRESULT addReplyBox(xmlDocPtr doc)
{
    Util::appendElement(doc, "toast", "actions", {});
    Util::appendElement(doc, "actions", "input", {"id", "type", "placeHolderContent"});
    Util::appendElement(doc, "actions", "action", {"content", "arguments"});
    xmlNodePtr input = Util::elementAt(doc, "input");
    setAttribute(input, "id", "textBox");
    setAttribute(input, "type", "text");
    setAttribute(input, "placeHolderContent", "...");
    xmlNodePtr action = Util::elementAt(doc, "action");
    if (!action)
        return E_INVALIDARG;
    setAttribute(action, "content", "Reply");
    // readNotice compares against this exact text to leave the button out, so the two must change
    // together.
    setAttribute(action, "arguments", "action=reply");
    // Names the id of the input above, which ties the button to that text box.
    setAttribute(action, "hint-inputId", "textBox");
    return S_OK;
}

HRESULT setImage(xmlDocPtr doc, const std::string& path, bool generic, bool circle)
{
    // An empty path leaves the template's empty source: there is no image.
    if (path.empty())
        return S_OK;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return E_INVALIDARG;
    const std::string address = uri;
    g_free(uri);
    // The address keeps the 260-byte limit (terminator included) that
    // callers have always had to respect.
    if (address.size() >= 260)
        return E_INSUFFICIENT_BUFFER;
    xmlNodePtr image = Util::elementAt(doc, "image");
    HRESULT hr = S_OK;
    if (generic) {
        hr = setAttribute(image, "placement", "appLogoOverride");
        // The crop is written only together with the logo placement, so a non-generic toast gets
        // neither.
        if (SUCCEEDED(hr) && circle)
            hr = setAttribute(image, "hint-crop", "circle");
    }
    if (SUCCEEDED(hr))
        setAttribute(image, "src", address);
    return S_OK;
}

// The new image goes after the template's own, which therefore stays the first image that
// elementAt returns.
HRESULT addHeroImage(xmlDocPtr doc, const std::string& path, bool isInline)
{
    xmlNodePtr binding = Util::elementAt(doc, "binding");
    if (!binding)
        return E_INVALIDARG;
    xmlNodePtr image = xmlNewChild(binding, nullptr, X("image"), nullptr);
    if (!image)
        return E_OUTOFMEMORY;
    if (!isInline) {
        const HRESULT hr = setAttribute(image, "placement", "hero");
        if (FAILED(hr))
            return hr;
    }
    return setAttribute(image, "src", path);
}

// Runs the steps in order and stops at the first failure, which can leave the document partly
// filled. Several steps append, so doc should be fresh from getTemplateContent; composing twice
// would double the texts.
HRESULT composeToastXml(xmlDocPtr doc, const WinToastTemplate& toast)
{
    if (!doc)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    if (toast.isGeneric())
        hr = markToastGeneric(doc);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < toast.textLines.size(); ++i)
        hr = fillTextLine(doc, toast.textLines[i], i);
    if (SUCCEEDED(hr) && WinToast::hasModernToasts()) {
        if (!toast.attributionText.empty())
            hr = addAttribution(doc, toast.attributionText);
        // The index is written in decimal as the button's arguments; readNotice parses it back,
        // and it reaches the handler as the action index.
        for (std::size_t i = 0; SUCCEEDED(hr) && i < toast.actionLabels.size(); ++i)
            hr = addActionButton(doc, toast.actionLabels[i], std::to_string(i));
        if (SUCCEEDED(hr) && (!toast.audioPath.empty() || toast.audioOption != WinToastTemplate::Default))
            hr = addAudio(doc, toast.audioPath, toast.audioOption);
        // Must follow the buttons, because the first one writes "long". A toast with a button and
        // Short ends as "short"; System leaves whatever is there.
        if (SUCCEEDED(hr) && toast.duration != WinToastTemplate::System)
            hr = setDuration(doc, toast.duration == WinToastTemplate::Short ? "short" : "long");
        if (SUCCEEDED(hr) && toast.replyBox)
            hr = addReplyBox(doc);
        if (SUCCEEDED(hr))
            hr = setScenario(doc, toast.scenario);
    }
    const bool circle = WinToast::isBuild14393OrLater() && toast.cropHint == WinToastTemplate::Circle;
    if (SUCCEEDED(hr) && toast.hasImage())
        hr = setImage(doc, toast.imagePath, toast.isGeneric(), circle);
    // Comes after setImage, and only for types that carry an image, so the template's image keeps
    // its place ahead of the hero image.
    if (SUCCEEDED(hr) && WinToast::isBuild14393OrLater() && toast.hasImage() && !toast.heroImagePath.empty())
        hr = addHeroImage(doc, toast.heroImagePath, toast.heroInline);
    return hr;
}

}  // namespace WinToastLib
