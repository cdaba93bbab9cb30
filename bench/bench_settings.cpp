// links: appsettings
// Settings save plus load, beside a plain libxml2 round trip of the same
// document (xmlNewChild, xmlDocDumpFormatMemoryEnc, xmlReadMemory, a walk):
// the main settings file and a codec table of 64 elements, both through an
// in-memory storage so that only the document work is timed. The counter
// peak_xml_bytes is the most libxml2 memory held at once during one round
// trip (through xmlMemSetup). The atomic write is timed apart, with and
// without its fsync calls' share shown by a plain stdio write of the same
// bytes, on tmpfs (/dev/shm) and on the work disk (the build folder).
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/netruntime.h"
#include "settings/codec_table.h"
#include "settings/platform/files.h"
#include "settings/settings_manager.h"
#include "settings/tests/memory_storage.h"
#include "settings/xml_writer.h"
#include "settings_channel.h"

namespace {

// libxml2 memory held now and at most, counted through xmlMemSetup.
std::atomic<size_t> xml_now{0}, xml_peak{0};

// Takes 16 bytes more than asked and keeps the size in front of the block, so that uncounted can
// subtract the same number later; 16 rather than sizeof(size_t) keeps the returned address on a
// 16-byte boundary when malloc's is. Only the requested bytes are counted: a request for 100
// allocates 116 and adds 100.
void* counted(size_t n)
{
    auto* p = static_cast<size_t*>(std::malloc(n + 16));
    if (!p)
        return nullptr;
    *p = n;
    size_t now = xml_now += n;
    size_t peak = xml_peak.load();
    // A failed exchange reloads peak with the value stored by another thread, so the loop ends
    // once the recorded peak is at least now and a larger peak is never overwritten by a smaller
    // one.
    while (now > peak && !xml_peak.compare_exchange_weak(peak, now)) {
    }
    return reinterpret_cast<char*>(p) + 16;
}

// The block must come from counted, because its size is read from the 16 bytes before it and that
// earlier address is the one malloc returned. Null is accepted, as free does.
void uncounted(void* block)
{
    if (!block)
        return;
    auto* p = reinterpret_cast<size_t*>(static_cast<char*>(block) - 16);
    xml_now -= *p;
    std::free(p);
}

// Always moves to a new block instead of growing in place. Both blocks are counted while the bytes
// are copied, so growing 100 bytes to 200 raises the held total by 300 for a moment, and the peak
// can include that.
void* recounted(void* block, size_t n)
{
    if (!block)
        return counted(n);
    auto* p = reinterpret_cast<size_t*>(static_cast<char*>(block) - 16);
    void* fresh = counted(n);
    if (fresh)
        std::memcpy(fresh, block, std::min(*p, n));
    uncounted(block);
    return fresh;
}

// The copy has to come from counted, since libxml2 releases it through uncounted, which expects
// the size header. The length includes the terminating zero.
char* counted_strdup(const char* text)
{
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(counted(n));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

struct Runtime {
    Runtime()
    {
        // The hooks go in before the runtime starts: a block that libxml2 had taken from another
        // allocator would have no header for uncounted to read.
        xmlMemSetup(uncounted, counted, recounted, counted_strdup);
        if (netruntime_init(0) != 0 || settings_channel_create() != 0)
            std::abort();
    }
    ~Runtime()
    {
        // Torn down in the reverse order of the constructor, the channel before the runtime it was
        // created on.
        settings_channel_destroy();
        netruntime_term();
    }
};

void start_runtime()
{
    // A function-local static, so the first benchmark that calls this starts the runtime, later
    // calls do nothing, and the destructor runs at program exit.
    static Runtime runtime;
}

// Shared by the manager's benchmark and main_document, so that both sides carry the same user
// name.
std::shared_ptr<AppSettings> main_settings()
{
    auto s = std::make_shared<AppSettings>();
    s->user_name->from_string("bench_user_01");
    s->video_resolution->from_string("1920x1080@60 Hz");
    return s;
}

std::shared_ptr<AppCodecsSettings> codec_table_64()
{
    auto table = std::make_shared<AppCodecsSettings>();
    for (int i = 0; i < 32; ++i) {
        // Starting at 10 keeps the suffix at two digits, so every name is 62 + 2 = 64 characters
        // long, ending in 10 for i = 0 and in 41 for i = 31. Each name is used once per array,
        // which gives 32 audio and 32 video elements.
        std::string uuid = std::string(62, 'A') + std::to_string(10 + i);
        table->audio_encoders->append(std::make_shared<ZTXMLAudioContainer>(uuid, "S16LE@8000:1", "S16LE@48000:2"));
        table->video_encoders->append(std::make_shared<ZTXMLVideoContainer>(uuid, "640x480@30 Hz", "1920x1080@60 Hz"));
    }
    return table;
}

void report_peak(benchmark::State& state)
{
    state.counters["peak_xml_bytes"] = static_cast<double>(xml_peak.load());
}

void BM_SettingsMainSaveLoad(benchmark::State& state)
{
    start_runtime();
    MemoryStorage storage;
    MemoryPaths paths;
    auto manager = AppSettingsManager::instance();
    auto settings = main_settings();
    // Clears the peak left by an earlier benchmark. xml_now is left alone because it still stands
    // for live blocks, and freeing those after a reset would wrap the unsigned count below zero.
    xml_peak = 0;
    for (auto _ : state) {
        if (manager->save_settings(storage, paths, settings) != 0)
            state.SkipWithError("save failed");
        benchmark::DoNotOptimize(manager->load_settings(storage, paths));
    }
    report_peak(state);
}
BENCHMARK(BM_SettingsMainSaveLoad);

void BM_SettingsCodecs64SaveLoad(benchmark::State& state)
{
    start_runtime();
    MemoryStorage storage;
    MemoryPaths paths;
    auto manager = AppSettingsManager::instance();
    auto table = codec_table_64();
    xml_peak = 0;
    for (auto _ : state) {
        if (manager->save_codecs(storage, paths, table) != 0)
            state.SkipWithError("save failed");
        benchmark::DoNotOptimize(manager->load_codecs(storage, paths));
    }
    report_peak(state);
}
BENCHMARK(BM_SettingsCodecs64SaveLoad);

// The reference: the same documents built, printed, parsed and walked with
// libxml2 alone.
struct Element {
    std::string name;
    std::string value;          // a leaf when not empty
    // Filled only when value is empty: build looks at value first and would leave out the children
    // of an element that has both.
    std::vector<Element> children;
};

// Copies the tree by recursion into plain Elements. Fields with an empty value are dropped, while
// nodes are kept even when they end up with no children.
Element document_of(const ZTXMLNode& node)
{
    Element e{node.name, {}, {}};
    for (const auto& child : node.children()) {
        if (auto* n = dynamic_cast<const ZTXMLNode*>(child.get()))
            e.children.push_back(document_of(*n));
        else if (auto* f = dynamic_cast<const ZTXMLField*>(child.get()); f && !f->value.empty())
            e.children.push_back({f->name, f->value, {}});
    }
    return e;
}

// A leaf becomes an empty element with a value attribute, and anything else is descended into. The
// parent itself is not written, so the caller creates the root.
void build(xmlNodePtr parent, const Element& e)
{
    for (const auto& c : e.children) {
        xmlNodePtr n = xmlNewChild(parent, nullptr, BAD_CAST c.name.c_str(), nullptr);
        if (c.value.empty())
            build(n, c);
        else
            xmlNewProp(n, BAD_CAST "value", BAD_CAST c.value.c_str());
    }
}

// Counts the childless elements that carry a value attribute; siblings are looped over and only
// depth recurses. A null node gives 0.
size_t walk(xmlNodePtr node)
{
    size_t leaves = 0;
    for (; node; node = node->next) {
        // The document is printed indented and parsed with its blanks kept, so whitespace text
        // nodes sit between the elements.
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (node->children) {
            leaves += walk(node->children);
        } else if (xmlChar* v = xmlGetProp(node, BAD_CAST "value")) {
            ++leaves;
            // xmlGetProp returns a copy that the caller must free.
            xmlFree(v);
        }
    }
    return leaves;
}

void plain_round_trip(benchmark::State& state, const Element& root)
{
    xml_peak = 0;
    for (auto _ : state) {
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr r = xmlNewNode(nullptr, BAD_CAST root.name.c_str());
        xmlDocSetRootElement(doc, r);
        build(r, root);
        xmlChar* text = nullptr;
        int length = 0;
        xmlDocDumpFormatMemoryEnc(doc, &text, &length, "utf-8", 1);
        // Freed before the parse, so the built tree and the parsed one are never held together;
        // the printed text is a separate buffer and stays valid until its own xmlFree.
        xmlFreeDoc(doc);
        xmlDocPtr back = xmlReadMemory(reinterpret_cast<char*>(text), length, nullptr, "utf-8", XML_PARSE_RECOVER);
        benchmark::DoNotOptimize(walk(xmlDocGetRootElement(back)));
        xmlFreeDoc(back);
        xmlFree(text);
    }
    report_peak(state);
}

// The holder the manager writes, rebuilt here from the written file's shape.
Element main_document()
{
    auto s = main_settings();
    auto root = std::make_shared<ZTXMLNode>("settings");
    root->add_child(std::make_shared<ZTXMLField>("version", s->version->to_string()));
    auto general = std::make_shared<ZTXMLNode>("general");
    general->add_child(std::make_shared<ZTXMLField>("user.info.name", s->user_name->to_string()));
    general->add_child(std::make_shared<ZTXMLField>("user.capture.mouse.pointer", "YES"));
    root->add_child(general);
    auto streamer = std::make_shared<ZTXMLNode>("streamer");
    for (const char* n : {"audio.device", "video.device"})
        streamer->add_child(std::make_shared<ZTXMLField>(n, s->audio_device->to_string()));
    streamer->add_child(std::make_shared<ZTXMLField>("video.resolution", "1920x1080@60 Hz"));
    streamer->add_child(std::make_shared<ZTXMLField>("video.resolution.profile", "automatic"));
    streamer->add_child(std::make_shared<ZTXMLField>("bitrate.policy", "adaptive"));
    root->add_child(streamer);
    auto viewer = std::make_shared<ZTXMLNode>("viewer");
    for (const char* n : {"playback.delay", "video.decoder", "video.ontop", "video.brightness", "video.contrast",
                          "video.saturation", "video.hue"})
        viewer->add_child(std::make_shared<ZTXMLField>(n, "50"));
    root->add_child(viewer);
    return document_of(*root);
}

Element codecs_document()
{
    Element root{"codecs", {}, {{"version", "1", {}}}};
    auto table = codec_table_64();
    for (const auto& array : {table->audio_encoders, table->video_encoders}) {
        Element encoders{"encoders", {}, {}};
        size_t i = 0;
        for (const auto& element : array->elements()) {
            // The index restarts for each array, so both hold encoder.0 to encoder.31.
            Element item{"encoder." + std::to_string(i++), {}, {}};
            for (const auto& [name, object] : element->entries())
                item.children.push_back({name, object->to_string(), {}});
            encoders.children.push_back(item);
        }
        root.children.push_back({array->prefix(), {}, {encoders}});
    }
    return root;
}

void BM_PlainLibxml2Main(benchmark::State& state)
{
    plain_round_trip(state, main_document());
}
BENCHMARK(BM_PlainLibxml2Main);

void BM_PlainLibxml2Codecs64(benchmark::State& state)
{
    plain_round_trip(state, codecs_document());
}
BENCHMARK(BM_PlainLibxml2Codecs64);

// The write of a 1 KiB settings file: atomic (temporary file, fsync,
// rename, fsync of the folder) beside a plain truncate-and-write.
std::string bench_folder(int where)
{
    const char* base = where == 0 ? "/dev/shm" : ".";
    std::string pattern = std::string(base) + "/velmora-bench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then names the folder that was
    // really created.
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

void BM_AtomicWrite(benchmark::State& state)
{
    std::string folder = bench_folder(static_cast<int>(state.range(0)));
    std::string path = folder + "/velmorax.main.xml";
    std::string bytes(1024, 's');
    for (auto _ : state)
        if (atomic_write_file(path, bytes.data(), bytes.size()) != 0)
            state.SkipWithError("write failed");
    state.SetLabel(state.range(0) == 0 ? "tmpfs" : "work disk");
    // rmdir removes only an empty folder, so the file has to go first.
    unlink(path.c_str());
    rmdir(folder.c_str());
}
// Wall-clock time, because waiting for fsync uses hardly any processor time. Argument 0 is tmpfs
// and 1 the work disk.
BENCHMARK(BM_AtomicWrite)->Arg(0)->Arg(1)->UseRealTime();

void BM_PlainWrite(benchmark::State& state)
{
    std::string folder = bench_folder(static_cast<int>(state.range(0)));
    std::string path = folder + "/velmorax.main.xml";
    std::string bytes(1024, 's');
    for (auto _ : state) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            state.SkipWithError("write failed");
        // The close belongs in the timed loop: fwrite may leave the bytes in the stdio buffer, and
        // fclose hands them to the kernel.
        if (f)
            std::fclose(f);
    }
    state.SetLabel(state.range(0) == 0 ? "tmpfs" : "work disk");
    unlink(path.c_str());
    rmdir(folder.c_str());
}
BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(1)->UseRealTime();

} // namespace

// Stays outside the unnamed namespace, where a main would not be the program's entry point.
BENCHMARK_MAIN();
