// links: shell
// Notification texts (peer names, channel names, reasons: any bytes) through
// the toast composition. The document must always serialise to well-formed
// XML, and a text of characters XML can carry must read back unchanged.
//
// Input: byte 0 picks the template type (low 3 bits), the reply box (bit 3)
// and the crop hint (bit 4); the rest is split at 0x1F into the text lines,
// then the attribution, the scenario and button labels.
#include <glib.h>
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toast/toast_template.h"

using namespace WinToastLib;

namespace {

void quiet(void*, const char*, ...) {}

// Valid UTF-8 of characters XML 1.0 allows.
bool xmlClean(const std::string& s)
{
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr))
        return false;
    for (const char* p = s.data(); p < s.data() + s.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xFFFE || c == 0xFFFF)
            return false;
    }
    // A parser turns "\r" into "\n", so a text with it does not read back
    // byte for byte.
    return s.find('\r') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    xmlSetGenericErrorFunc(nullptr, quiet);
    if (size < 1)
        return 0;
    std::vector<std::string> fields(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0x1F)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    WinToastTemplate toast(data[0] & 7);
    toast.replyBox = data[0] & 8;
    toast.cropHint = (data[0] & 16) ? WinToastTemplate::Circle : WinToastTemplate::Square;
    size_t next = 0;
    for (size_t i = 0; i < toast.textLines.size() && next < fields.size(); ++i)
        toast.setTextField(fields[next++], i);
    if (next < fields.size())
        toast.attributionText = fields[next++];
    if (next < fields.size())
        toast.scenario = fields[next++];
    while (next < fields.size())
        toast.addAction(fields[next++]);

    xmlDocPtr doc = getTemplateContent(toast.templateType);
    if (composeToastXml(doc, toast) != S_OK)
        __builtin_trap();
    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(doc, &text, &length, "UTF-8");
    xmlFreeDoc(doc);
    xmlDocPtr reread = xmlReadMemory(reinterpret_cast<const char*>(text), length, nullptr, "UTF-8", XML_PARSE_NONET);
    xmlFree(text);
    if (!reread)
        __builtin_trap();
    for (size_t i = 0; i < toast.textLines.size(); ++i) {
        if (!xmlClean(toast.textLines[i]))
            continue;
        xmlChar* line = xmlNodeGetContent(Util::elementAt(reread, "text", i));
        const bool same = line && toast.textLines[i] == reinterpret_cast<const char*>(line);
        xmlFree(line);
        if (!same)
            __builtin_trap();
    }
    xmlFreeDoc(reread);
    return 0;
}
