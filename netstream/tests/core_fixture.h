// What the stream core tests share: a core made from a rig node's
// configuration, and a listener that records every report the core makes.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "node_fixture.h"

namespace corefix {

// One report, flattened.
struct Report {
    unsigned table = 0;
    int32_t code = 0;             // peer state, core event kind, stream state
    int32_t value = 0;            // core events of kinds 0 and 4: the i32
    netxid endpoint{};
    netxid name{};
    netstream_peer_state peer{};
    int32_t key_mode = 0;
    std::vector<uint8_t> bytes;   // data, interface record
    uint64_t acked = 0;           // byte totals
    uint64_t delivered = 0;
    uint64_t bit_rate = 0;        // rate advice (code: the quality level)
};

// Records the reports of the tables it is added to.
class Recorder {
public:
    netstream_listener listener(unsigned table)
    {
        netstream_listener l{};
        static const netstream_listener_fn by_table[NETSTREAM_LISTENER_TABLES] = {
            on_report<0>, on_report<1>, on_report<2>, on_report<3>, on_report<4>, on_report<5>, on_report<6>};
        l.callback = by_table[table % NETSTREAM_LISTENER_TABLES];
        l.context[0] = this;
        return l;
    }
    // Adds this recorder to each table; false when one add failed.
    bool add(std::initializer_list<unsigned> tables)
    {
        for (unsigned t : tables) {
            netstream_listener l = listener(t);
            const uint64_t id = netstream_add_listener(t, &l);
            if (!id)
                return false;
            ids_.push_back({t, id});
        }
        return true;
    }
    void remove_all()
    {
        for (auto& [t, id] : ids_)
            netstream_remove_listener_by_table(t, id);
        ids_.clear();
    }

    std::vector<Report> reports()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return reports_;
    }
    std::vector<Report> of(unsigned table)
    {
        std::vector<Report> out;
        for (const Report& r : reports())
            if (r.table == table)
                out.push_back(r);
        return out;
    }
    size_t count(unsigned table, int32_t code)
    {
        size_t n = 0;
        for (const Report& r : reports())
            n += r.table == table && r.code == code;
        return n;
    }
    // How long a wait for reports that must come may take: long enough for
    // a loaded machine under a sanitizer, where ten seconds were too few.
    static constexpr int report_hang_ms = 120000;
    // Waits up to ms until pred holds over the reports.
    bool wait(const std::function<bool(const std::vector<Report>&)>& pred, int ms = report_hang_ms)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(reports_); });
    }
    bool wait_count(unsigned table, int32_t code, size_t n, int ms = report_hang_ms)
    {
        return wait(
            [&](const std::vector<Report>& rs) {
                size_t c = 0;
                for (const Report& r : rs)
                    c += r.table == table && r.code == code;
                return c >= n;
            },
            ms);
    }
    // Bytes received on the stream of that name, joined.
    size_t data_bytes(const char* name)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return data_bytes_locked(name);
    }
    bool wait_data(const char* name, size_t n, int ms)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return data_bytes_locked(name) >= n; });
    }

private:
    size_t data_bytes_locked(const char* name)
    {
        size_t n = 0;
        for (const Report& r : reports_)
            if (r.table == netstream_listen_data && netxid_compare_str(r.name.raw, name) == 0)
                n += r.bytes.size();
        return n;
    }
    template <unsigned Table>
    static int32_t on_report(void* record, void*)
    {
        Report r;
        r.table = Table;
        void** context = nullptr;
        if constexpr (Table == netstream_listen_peer) {
            auto* p = static_cast<netstream_peer_report*>(record);
            r.code = p->state->state;
            r.peer = *p->state;
            r.endpoint = p->endpoint_id;
            context = p->context;
        } else if constexpr (Table == netstream_listen_core) {
            auto* c = static_cast<netstream_core_event_report*>(record);
            r.code = c->kind;
            if (c->kind == netstream_core_ifaces || c->kind == netstream_core_state)
                std::memcpy(&r.value, c->payload, 4);
            else
                r.bytes.assign(static_cast<const uint8_t*>(c->payload),
                               static_cast<const uint8_t*>(c->payload) + sizeof(nethost_adapter));
            context = c->context;
        } else if constexpr (Table == netstream_listen_data) {
            auto* d = static_cast<netstream_data_report*>(record);
            r.endpoint = d->endpoint_id;
            r.name = d->name;
            r.bytes.assign(static_cast<const uint8_t*>(d->data), static_cast<const uint8_t*>(d->data) + d->length);
            context = d->context;
        } else if constexpr (Table == netstream_listen_state) {
            auto* s = static_cast<netstream_state_report*>(record);
            r.code = s->state;
            r.endpoint = s->endpoint_id;
            r.name = s->name;
            r.key_mode = s->key_mode;
            context = s->context;
        } else if constexpr (Table == netstream_listen_rate) {
            auto* a = static_cast<netstream_rate_report*>(record);
            r.code = a->level;
            r.endpoint = a->endpoint_id;
            r.name = a->name;
            r.bit_rate = a->bit_rate;
            context = a->context;
        } else if constexpr (Table == netstream_listen_bytes) {
            auto* b = static_cast<netstream_byte_report*>(record);
            r.endpoint = b->endpoint_id;
            r.name = b->name;
            r.acked = b->acked;
            r.delivered = b->delivered;
            context = b->context;
        } else {
            return 0;
        }
        auto* self = static_cast<Recorder*>(context[0]);
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->reports_.push_back(std::move(r));
        }
        self->changed_.notify_all();
        return 0;
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::pair<unsigned, uint64_t>> ids_;
};

// A core configuration on node i's veth0 in group mode with the fast
// node timings (call on a thread inside that namespace).
inline netstream_node_config core_config(const netrig::Node& n, int32_t key_mode = 1)
{
    netstream_node_config c = node_fixture::veth_config(nullptr, n, admission_fixture::GROUP_FLAGS);
    c.timing = admission_fixture::fast_timing();
    c.node_id.raw[0] = 0xD0;
    c.node_id.raw[1] = static_cast<uint8_t>(n.index + 1);
    netxid_normalize(&c.node_id);
    c.core_key_mode = key_mode;
    return c;
}

} // namespace corefix
