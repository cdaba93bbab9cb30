// Toast content written into its template document, compared as XML text.
#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <functional>
#include <memory>
#include <string>

#include "toast/toast_template.h"

namespace {

using namespace WinToastLib;

using Doc = std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>;

// Writes from the root element down, so the result carries no XML declaration. Level 0 and format
// 0 add no indentation or line breaks, which lets the cases compare the text byte for byte.
std::string xmlText(xmlDocPtr doc)
{
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, doc, xmlDocGetRootElement(doc), 0, 0);
    // The buffer owns these bytes, so they are copied into the string before xmlBufferFree
    // releases them.
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    return out;
}

// Result of one composition. The text is taken whatever hr says, so after a failure it shows how
// far the document had got.
struct Composed {
    HRESULT hr;
    std::string xml;
};

// Builds a fresh template document for the toast's type, lets composeToastXml fill it in place and
// reads the text back before Doc frees it on return.
Composed compose(const WinToastTemplate& toast)
{
    Doc doc(getTemplateContent(toast.templateType), xmlFreeDoc);
    // EXPECT_NE only records the failure and goes on, so the check below has to leave before a
    // null document is composed into.
    EXPECT_NE(doc, nullptr);
    if (!doc)
        return {E_FAIL, ""};
    const HRESULT hr = composeToastXml(doc.get(), toast);
    return {hr, xmlText(doc.get())};
}

// One row of the table: a toast is constructed with type, fill changes it, and composing it must
// give hr and, for S_OK, exactly xml.
struct ContentCase {
    const char* name;
    std::int32_t type;
    std::function<void(WinToastTemplate&)> fill;
    HRESULT hr;
    const char* xml; // the document after composing (unchecked on failure)
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

const std::string kLongPath = "/" + std::string(260, 'p') + ".png";

// Each row gets a toast and a document of its own, so rows can be added or reordered freely. Rows
// expecting a failure leave xml empty because it is not compared.
const ContentCase kContentCases[] = {
    {"two lines", WinToastTemplate::Text02,
     [](WinToastTemplate& t) {
         // Fields are counted from 0 but the document's ids from 1: field 0 lands in the element
         // with id="1", field 1 in id="2".
         t.setTextField("Incoming connection", 0);
         t.setTextField("User 'Anna' connected. Source: Main channel", 1);
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText02\">"
     "<text id=\"1\">Incoming connection</text><text id=\"2\">User 'Anna' connected. Source: Main channel</text>"
     "</binding></visual></toast>"},
    {"a line past the template's is not set", WinToastTemplate::Text01,
     [](WinToastTemplate& t) {
         t.setTextField("one", 0);
         // Text01 has a single line, so field 1 has no place. It is dropped without an error and
         // the result is still S_OK.
         t.setTextField("two", 1);
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\">one</text>"
     "</binding></visual></toast>"},
    {"markup in texts stays text", WinToastTemplate::Text02,
     [](WinToastTemplate& t) {
         // The "&amp;" given here is plain text, so its ampersand is escaped once more and becomes
         // "&amp;amp;". Reading the document back then gives the very characters that were set.
         t.setTextField("<b>&amp;</b>", 0);
         // Quotes need no escaping inside element text, so only the ampersand changes.
         t.setTextField("\"quoted\" & 'single'", 1);
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText02\">"
     "<text id=\"1\">&lt;b&gt;&amp;amp;&lt;/b&gt;</text><text id=\"2\">\"quoted\" &amp; 'single'</text>"
     "</binding></visual></toast>"},
    {"three buttons make the toast generic and long", WinToastTemplate::Text01,
     [](WinToastTemplate& t) {
         t.setTextField("Call", 0);
         // Each button's arguments value is its position counted from 0, so "Later", added third,
         // gets "2". The handler later receives such an index.
         t.addAction("Accept");
         t.addAction("Decline");
         t.addAction("Later");
     },
     S_OK,
     "<toast template=\"ToastGeneric\" duration=\"long\" scenario=\"Default\"><visual>"
     "<binding template=\"ToastText01\"><text id=\"1\">Call</text></binding></visual><actions>"
     "<action content=\"Accept\" arguments=\"0\"/><action content=\"Decline\" arguments=\"1\"/>"
     "<action content=\"Later\" arguments=\"2\"/></actions></toast>"},
    {"silent without a sound", WinToastTemplate::Text01,
     [](WinToastTemplate& t) { t.audioOption = WinToastTemplate::Silent; }, S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text></binding></visual>"
     "<audio silent=\"true\"/></toast>"},
    {"looping sound", WinToastTemplate::Text01,
     [](WinToastTemplate& t) {
         // The path becomes src and the option becomes loop="true" on the same audio element; the
         // silent case above has no path and so no src.
         t.audioPath = "ms-winsoundevent:Notification.Looping.Call";
         t.audioOption = WinToastTemplate::Loop;
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text></binding></visual>"
     "<audio src=\"ms-winsoundevent:Notification.Looping.Call\" loop=\"true\"/></toast>"},
    {"short duration", WinToastTemplate::Text01, [](WinToastTemplate& t) { t.duration = WinToastTemplate::Short; },
     S_OK,
     "<toast duration=\"short\" scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text>"
     "</binding></visual></toast>"},
    {"long duration", WinToastTemplate::Text01, [](WinToastTemplate& t) { t.duration = WinToastTemplate::Long; },
     S_OK,
     "<toast duration=\"long\" scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text>"
     "</binding></visual></toast>"},
    {"any other duration is long", WinToastTemplate::Text01, [](WinToastTemplate& t) { t.duration = 7; }, S_OK,
     "<toast duration=\"long\" scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text>"
     "</binding></visual></toast>"},
    {"attribution fills the placed line", WinToastTemplate::Text01,
     [](WinToastTemplate& t) {
         t.setTextField("Title", 0);
         // The attribution gets a text element of its own, marked by placement instead of an id,
         // so it takes none of the template's numbered lines.
         t.attributionText = "via velmora";
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\">Title</text>"
     "<text placement=\"attribution\">via velmora</text></binding></visual></toast>"},
    {"reply box", WinToastTemplate::Text01, [](WinToastTemplate& t) { t.replyBox = true; }, S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text></binding></visual>"
     "<actions><input id=\"textBox\" type=\"text\" placeHolderContent=\"...\"/>"
     "<action content=\"Reply\" arguments=\"action=reply\" hint-inputId=\"textBox\"/></actions></toast>"},
    {"scenario", WinToastTemplate::Text01, [](WinToastTemplate& t) { t.scenario = "incomingCall"; }, S_OK,
     "<toast scenario=\"incomingCall\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text></binding>"
     "</visual></toast>"},
    {"image as a file address", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) { t.imagePath = "/tmp/a b.png"; }, S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastImageAndText01\">"
     "<image id=\"1\" src=\"file:///tmp/a%20b.png\"/><text id=\"1\"></text></binding></visual></toast>"},
    {"circle crop makes the image a generic logo", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) {
         t.imagePath = "/tmp/a.png";
         // Cropping changes more than the image: the binding's template turns from
         // ToastImageAndText01 into ToastGeneric, and the image gains a placement next to its
         // hint-crop.
         t.cropHint = WinToastTemplate::Circle;
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastGeneric\">"
     "<image id=\"1\" src=\"file:///tmp/a.png\" placement=\"appLogoOverride\" hint-crop=\"circle\"/>"
     "<text id=\"1\"></text></binding></visual></toast>"},
    {"hero image", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) { t.heroImagePath = "/tmp/hero.png"; }, S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastGeneric\"><image id=\"1\" src=\"\"/>"
     "<text id=\"1\"></text><image placement=\"hero\" src=\"/tmp/hero.png\"/></binding></visual></toast>"},
    {"inline hero image", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) {
         t.heroImagePath = "/tmp/hero.png";
         // Inline, the added image loses placement="hero" and is otherwise the same. The
         // template's own image keeps its empty src, as no imagePath is set.
         t.heroInline = true;
     },
     S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastGeneric\"><image id=\"1\" src=\"\"/>"
     "<text id=\"1\"></text><image src=\"/tmp/hero.png\"/></binding></visual></toast>"},
    {"a hero image on a text template is left out", WinToastTemplate::Text01,
     [](WinToastTemplate& t) { t.heroImagePath = "/tmp/hero.png"; }, S_OK,
     "<toast scenario=\"Default\"><visual><binding template=\"ToastText01\"><text id=\"1\"></text></binding>"
     "</visual></toast>"},
    {"an image address of 260 bytes fails", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) { t.imagePath = kLongPath; }, E_INSUFFICIENT_BUFFER, ""},
    {"a relative image path fails", WinToastTemplate::ImageAndText01,
     [](WinToastTemplate& t) { t.imagePath = "pictures/a.png"; }, E_INVALIDARG, ""},
};

class ToastContent : public testing::TestWithParam<ContentCase> {};

// Runs one row: construct by type, fill, compose, compare.
TEST_P(ToastContent, ComposesTheDocument)
{
    const ContentCase& c = GetParam();
    WinToastTemplate toast(c.type);
    c.fill(toast);
    const Composed out = compose(toast);
    // The result code is compared for failing rows too. The text is compared whenever success was
    // expected, so an unexpected failure also prints the document as it was left.
    EXPECT_EQ(out.hr, c.hr);
    if (c.hr == S_OK)
        EXPECT_EQ(out.xml, c.xml);
}

// GoogleTest accepts only letters, digits and underscores in these names, so "two lines" becomes
// "two_lines". Names must stay distinct after that change: two that differ only in punctuation
// would collide.
INSTANTIATE_TEST_SUITE_P(Cases, ToastContent, testing::ValuesIn(kContentCases),
                         [](const testing::TestParamInfo<ContentCase>& info) {
                             std::string name;
                             // The cast matters because std::isalnum is undefined for negative
                             // values, which a plain char may hold.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Pins the defaults that other cases lean on: a toast made without a type is Text02 with two empty
// lines.
TEST(ToastTemplate, StartValuesAndLineCountsFollowTheType)
{
    const WinToastTemplate toast;
    EXPECT_EQ(toast.templateType, WinToastTemplate::Text02);
    EXPECT_EQ(toast.textLines, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(toast.scenario, "Default");
    EXPECT_FALSE(toast.hasImage());
    EXPECT_FALSE(toast.isGeneric());
    // Indexed by the type's number; the pattern 1, 2, 2, 3 repeats for types 0 to 3 and 4 to 7.
    const std::size_t lines[] = {1, 2, 2, 3, 1, 2, 2, 3};
    for (std::int32_t type = 0; type < 8; ++type)
        EXPECT_EQ(WinToastTemplate(type).textLines.size(), lines[type]) << "type " << type;
    EXPECT_TRUE(WinToastTemplate(WinToastTemplate::ImageAndText04).hasImage());
    EXPECT_TRUE(WinToastTemplate(WinToastTemplate::Text01).textLines.size() == 1);
    // 8 and -1 are the first numbers outside the range 0 to 7 on either side; both give null
    // instead of a document.
    EXPECT_EQ(getTemplateContent(8), nullptr);
    EXPECT_EQ(getTemplateContent(-1), nullptr);
}

// Whatever bytes a peer's name holds, the document stays well-formed XML
// and shows each character XML can carry.
TEST(ToastTemplate, TextsThatXmlCannotCarryBecomeReplacementCharacters)
{
    WinToastTemplate toast;
    // The length 11 is spelled out because the text holds a NUL, at which a plain literal would
    // end after "a". The literal is split after \x01 and \xff so that the letters that follow are
    // not read as further hex digits.
    toast.setTextField(std::string("a\0b\x01" "c\xff" "d\xed\xa0\x80" "e", 11), 0);
    // A valid four-byte UTF-8 character must come through whole, not be replaced like the broken
    // bytes above.
    toast.setTextField("\xF0\x9F\x98\x80 Anna", 1);
    Doc doc(getTemplateContent(toast.templateType), xmlFreeDoc);
    ASSERT_EQ(composeToastXml(doc.get(), toast), S_OK);
    const std::string text = xmlText(doc.get());
    // Parsing the output again is the proof that it is well-formed: without a recovery option
    // xmlReadMemory returns null for a document that is not.
    Doc reread(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_NONET),
               xmlFreeDoc);
    ASSERT_NE(reread, nullptr) << text;
    auto line = [&](std::size_t i) {
        // xmlNodeGetContent returns an allocated copy with entities already decoded, so it is
        // compared as plain text and has to be released with xmlFree.
        xmlChar* c = xmlNodeGetContent(Util::elementAt(reread.get(), "text", i));
        std::string s = reinterpret_cast<const char*>(c);
        xmlFree(c);
        return s;
    };
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // NUL, \x01 and \xff give one replacement each. The three bytes ED A0 80 encode a surrogate,
    // which is not valid UTF-8, and are replaced byte by byte, hence three in a row before "e".
    EXPECT_EQ(line(0), "a" + r + "b" + r + "c" + r + "d" + r + r + r + "e");
    EXPECT_EQ(line(1), "\xF0\x9F\x98\x80 Anna");
}

}  // namespace
