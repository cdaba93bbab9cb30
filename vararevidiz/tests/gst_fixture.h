// What the media framework's tests share: GStreamer and the runtime once per
// program, a source descriptor made from numbers, and waits with deadlines.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "mmfw_element.h"
#include "mmfw_source.h"
#include "runtime/netruntime.h"
#include "wait_for.h"

namespace mmfw_test {

// GStreamer and the core runtime (default pool, blob registries) for the
// whole program.
class environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        ASSERT_EQ(netruntime_init(0), 0);
    }
    void TearDown() override { netruntime_term(); }
};

inline const auto* const registered = ::testing::AddGlobalTestEnvironment(new environment);


// A source handle object with one descriptor, destroyed with the object.
struct source_handle {
    mmfw_source_handle handle{};
    mmfw_source* s = nullptr;

    source_handle(int role, uint32_t kind, uint32_t media, int audio_api, int video_api, const char* name = "Test")
    {
        netbuf display{};
        display.data = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
        display.capacity = display.length = std::strlen(name) + 1;
        netxid id;
        netxid_from_str(&id, "src.test");
        s = mmfw_source_new(&handle.ops, &id, &display, role, kind, media, nullptr, 0, 0, audio_api, video_api);
        handle.slot[0] = s;
    }
    ~source_handle() { mmfw_source_handle_clear(&handle); }
    const mmfw_source_ops& ops() const { return handle.ops; }
};

// An element's property as text (GStreamer's serialisation), "" when absent.
inline std::string property_text(GObject* object, const char* name)
{
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (!spec)
        return "";
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    g_object_get_property(object, name, &v);
    gchar* text = gst_value_serialize(&v);
    std::string out = text ? text : "";
    g_free(text);
    g_value_unset(&v);
    return out;
}

// The names and serialised values of a pending property list, in order.
inline std::string list_text(const mmfw_element* w, int list = MMFW_LIST_ELEMENT)
{
    std::string out;
    GPtrArray* l = w->lists[list];
    for (guint i = 0; l && i < l->len; ++i) {
        auto* p = static_cast<mmfw_property*>(g_ptr_array_index(l, i));
        gchar* v = gst_value_serialize(&p->value);
        if (!out.empty())
            out += ", ";
        out += std::string(p->name) + "=" + (v ? v : "?");
        g_free(v);
    }
    return out;
}

// The companions of a top-level wrapper by instance name, in list order.
inline std::string companion_names(const mmfw_element* w)
{
    std::string out;
    for (const mmfw_element* c = w->first; c; c = c->next)
        out += (out.empty() ? "" : " ") + std::string(c->name);
    return out;
}

struct wrapper_deleter {
    void operator()(mmfw_element* w) const { mmfw_element_destroy(&w); }
};
using wrapper_ptr = std::unique_ptr<mmfw_element, wrapper_deleter>;

} // namespace mmfw_test
